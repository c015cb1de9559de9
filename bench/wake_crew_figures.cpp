/*
 * Times the spreading of a round's wakes over 10 and then 50 processes and prints the figures
 * beside their floors. For each process count a list of named measurements is built, run in
 * interleaved repetitions and reduced to the median run of each. The printing finds its references
 * by their place in that list, so the order of the add calls matters.
 */
#include "bench/wake_crew_figures.h"

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "bench/fan_out_floor.h"
#include "bench/figures.h"
#include "bench/wake_crew_floor.h"

namespace zemra::bench {
namespace {

struct Way {
  std::string name;
  std::function<CrewFigures()> measure;
  std::vector<CrewFigures> runs;
};

// Picks a whole run by its roundNs, so wakeNs comes from that same run and is no median of its
// own. An even count gives the upper middle, index 2 of 4. `runs` must not be empty.
CrewFigures MedianRun(std::vector<CrewFigures> runs) {
  std::sort(runs.begin(), runs.end(),
            [](const CrewFigures& a, const CrewFigures& b) { return a.roundNs < b.roundNs; });
  return runs[runs.size() / 2];
}

}  // namespace

void PrintWakeCrewFigures(double fanOne, double roundOne, uint32_t rounds, int repetitions) {
  double bestFifty = 0;
  for (uint32_t processes : {10u, 50u}) {
    const std::string count = std::to_string(processes);
    std::vector<Way> ways;
    const auto add = [&](std::string name, std::function<CrewFigures()> measure) {
      ways.push_back({std::move(name), std::move(measure), {}});
    };
    // Place 0, the floor `oneWaker` below. It has no time for a single wake, hence the -1, which
    // is not printed.
    add("futex fan-out to " + count, [=] {
      return CrewFigures{FutexFanOutNs(processes, rounds), -1};
    });
    for (uint32_t wakers : {1u, 2u, 4u, 8u}) {
      for (CrewShape shape : {CrewShape::Flat, CrewShape::Tree}) {
        if (shape == CrewShape::Tree && wakers < 4) continue;  // below 4 a tree is the flat crew
        add("fan-out to " + count + ", " + std::to_string(wakers) +
                (shape == CrewShape::Tree ? " wakers, tree" : " wakers"),
            [=] { return CrewFanOut(processes, wakers, shape, rounds); });
      }
    }
    add("fan-out to " + count + ", one word", [=] { return OneWordFanOut(processes, rounds); });
    for (int i = 0; i < repetitions; ++i) {
      for (Way& way : ways) way.runs.push_back(way.measure());
    }

    const double oneWaker = MedianRun(ways[0].runs).roundNs / 1e3;
    PrintFigure(ways[0].name, oneWaker, "us", "fan-out to 1", fanOne);
    // Place 1 is the crew of one waker, the first that the loops add.
    const double soleWake = MedianRun(ways[1].runs).wakeNs / 1e3;
    for (size_t i = 1; i < ways.size(); ++i) {
      const CrewFigures figures = MedianRun(ways[i].runs);
      const double round = figures.roundNs / 1e3;
      PrintFigure(ways[i].name, round, "us", "one waker", oneWaker);
      PrintFigure(ways[i].name, round, "us", "fan-out to 1", fanOne);
      // The last place is the one word: its single wake covers all the processes, so it is not set
      // beside `soleWake` and does not count for the best crew.
      if (i + 1 < ways.size()) {
        PrintFigure("  one of its wakes", figures.wakeNs / 1e3, "us", "a wake, 1 waker", soleWake);
        if (processes == 50 && (bestFifty == 0 || round < bestFifty)) bestFifty = round;
      } else {
        PrintFigure("  its one wake of them all", figures.wakeNs / 1e3, "us", "", 0);
      }
    }
  }
  PrintFigure("fan-out to 50, the best crew", bestFifty, "us", "notify round, 1 observer",
              roundOne);
}

}  // namespace zemra::bench
