// The fast-road benchmark's output: one line per figure, its value beside the floor it is
// measured against in the same run and the ratio of the two, so that a figure reads the
// same on a faster or a slower machine. Each figure is the median of its repetitions.
#pragma once

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace zemra::bench {

inline double Median(const std::function<double()>& measure, int repetitions) {
  std::vector<double> values;
  for (int i = 0; i < repetitions; ++i) values.push_back(measure());
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// "name   value unit   floor-name floor unit   ratio×"
inline void PrintFigure(const std::string& name, double value, const std::string& unit,
                        const std::string& floorName, double floor) {
  if (floor > 0) {
    std::printf("%-46s %12.2f %-5s %-28s %12.2f %-5s %8.2fx\n", name.c_str(), value, unit.c_str(),
                floorName.c_str(), floor, unit.c_str(), value / floor);
  } else {
    std::printf("%-46s %12.2f %-5s\n", name.c_str(), value, unit.c_str());
  }
  std::fflush(stdout);
}

}  // namespace zemra::bench
