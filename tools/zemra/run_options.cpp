/*
 * Checks the text of each `zemra run` option and stores the result in a RunConfig. A row of the
 * table carries both its help text and a callback; a callback gets the config and the raw value,
 * writes its field, or returns an Error that leaves out the option's name. ParseDuration and
 * ParsePort do the number work that several rows share, and RunUsage walks the same rows to lay
 * out the help. The callbacks capture nothing, so what one option leaves for another is only in
 * the RunConfig: --rate, for example, also sets virtualTime.
 */
#include "tools/zemra/run_options.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "host/link/operations.h"

namespace zemra::tool {
namespace {

// Writes `port` only when the whole text is a number from 0 to 65535, so after an error the
// caller's optional is as it was. Zero is accepted, because the options that use this take it as
// "any free port".
Status ParsePort(const std::string& text, std::optional<uint16_t>& port) {
  char* end = nullptr;
  const long value = std::strtol(text.c_str(), &end, 10);
  // The test for empty text is needed because strtol reads "" as 0 with `end` at the terminator,
  // which would pass as port 0. A number too large for a long comes back as LONG_MAX and fails the
  // upper bound.
  if (text.empty() || *end != '\0' || value < 0 || value > 65535) {
    return Error("bad port '" + text + "'");
  }
  port = static_cast<uint16_t>(value);
  return {};
}

}  // namespace

// Reads a decimal number and takes all that follows it as the unit, then scales to nanoseconds:
// "1.5s" gives 1.5 and "s", so 1.5 * 1e9 = 1500000000. A bare number counts as seconds. Text it
// cannot read gives nullopt, and the caller words the error.
std::optional<uint64_t> ParseDuration(const std::string& text) {
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  double value = std::strtod(text.c_str(), &end);
  // `end` still at the start means that no number was read, as in "ten". strtod also accepts "inf"
  // and "nan", which isfinite turns away. The sign is tested as a character because "-0" is not
  // below zero, and a leading plus is refused as well.
  if (end == text.c_str() || !std::isfinite(value) || value < 0 || text[0] == '-' ||
      text[0] == '+') {
    return std::nullopt;
  }
  // The unit must match exactly. In "3 s" it is " s" with the space, which no branch knows, so the
  // text is refused.
  std::string unit(end);
  double scale;
  if (unit.empty() || unit == "s") {
    scale = 1e9;
  } else if (unit == "ms") {
    scale = 1e6;
  } else if (unit == "us") {
    scale = 1e3;
  } else if (unit == "ns") {
    scale = 1;
  } else if (unit == "m") {
    scale = 60e9;
  } else if (unit == "h") {
    scale = 3600e9;
  } else {
    return std::nullopt;
  }
  double ns = value * scale;
  if (ns >= 1.8e19) return std::nullopt;
  return static_cast<uint64_t>(std::llround(ns));
}

// The table is built on the first call and lives until the program ends, so references to its rows
// stay valid. The order of the rows is the order of the options in the help.
const std::vector<RunOption>& RunOptionTable() {
  static const std::vector<RunOption> table = {
      {"--for", "DURATION", "run this long (10s, 250ms, 2m), then shut down; default: until ^C",
       [](RunConfig& c, const std::string& v) -> Status {
         std::optional<uint64_t> ns = ParseDuration(v);
         if (!ns) return Error("bad duration '" + v + "' (use e.g. 10s, 250ms, 2m)");
         // A duration of 0 is stored as a set optional holding 0, which differs from the unset one
         // that means no limit was given.
         c.durationNs = ns;
         return {};
       }},
      {"--virtual-time", "", "the clock moves only when every object is idle: fast, repeatable",
       [](RunConfig& c, const std::string&) -> Status {
         c.virtualTime = true;
         return {};
       }},
      {"--trace", "FILE", "write every message as Chrome trace event JSON to FILE",
       [](RunConfig& c, const std::string& v) -> Status {
         c.traceFile = v;
         return {};
       }},
      {"--log-dir", "DIR",
       "keep each object's raw console output in DIR/<object>.log; DIR is made\n"
       "when its parent folder exists",
       [](RunConfig& c, const std::string& v) -> Status {
         c.logDir = v;
         return {};
       }},
      {"--connect", "FILE", "join subjects and observers by FILE (SUBJECT OBSERVER a line)",
       [](RunConfig& c, const std::string& v) -> Status {
         c.connectFile = v;
         return {};
       }},
      {"--robot", "FILE", "the robot's primitives (LOCATOR [led|joint|sensor] a line)",
       [](RunConfig& c, const std::string& v) -> Status {
         c.robotFile = v;
         return {};
       }},
      {"--fs-root", "DIR",
       "the file system service's root folder, which must exist; default ./zemra-fs,\n"
       "made when missing and removed at the end when nothing was written to it",
       [](RunConfig& c, const std::string& v) -> Status {
         // In RunConfig an empty fsRoot stands for the default folder (FsRootOf), so an empty
         // value given by hand would pass silently as ./zemra-fs.
         if (v.empty()) return Error("an empty folder name");
         c.fsRoot = v;
         return {};
       }},
      {"--view", "KIND", "terminal, plain or none; default terminal on a terminal, else plain",
       [](RunConfig& c, const std::string& v) -> Status {
         // "auto" is the value RunConfig starts with, so giving it is the same as leaving the
         // option out.
         if (v != "auto" && v != "terminal" && v != "plain" && v != "none") {
           return Error("'" + v + "' is not one of terminal, plain, none");
         }
         c.view = v;
         return {};
       }},
      {"--ascii", "", "the plain view draws LEDs as * and . instead of symbols",
       [](RunConfig& c, const std::string&) -> Status {
         c.ascii = true;
         return {};
       }},
      {"--vcd", "FILE", "record the LED signals as a Value Change Dump (GTKWave)",
       [](RunConfig& c, const std::string& v) -> Status {
         c.vcdFile = v;
         return {};
       }},
      {"--web", "PORT", "serve a live page of the robot on 127.0.0.1:PORT (0: any free port)",
       [](RunConfig& c, const std::string& v) -> Status { return ParsePort(v, c.webPort); }},
      {"--foxglove", "PORT",
       "serve the Foxglove WebSocket protocol on 127.0.0.1:PORT (0: any free port)",
       [](RunConfig& c, const std::string& v) -> Status { return ParsePort(v, c.foxglovePort); }},
      {"--record", "FILE",
       "record the run as MCAP (Foxglove): LEDs, console, object states, and every\n"
       "message, reply, region handed over and kernel answer, for replay",
       [](RunConfig& c, const std::string& v) -> Status {
         c.recordFile = v;
         return {};
       }},
      {"--watchdog", "DURATION",
       "end an object that runs this long (wall time) without returning from a\n"
       "handler, its start-up or its unloading; default 10s; 0 turns it off",
       [](RunConfig& c, const std::string& v) -> Status {
         std::optional<uint64_t> ns = ParseDuration(v);
         if (!ns) return Error("bad duration '" + v + "' (use e.g. 10s, 250ms, 2m)");
         // Zero must get through here as a set value: it turns the watchdog off, while an unset
         // optional leaves the kernel's default in place.
         c.watchdogNs = ns;
         return {};
       }},
      {"--instant-limit", "N",
       "in virtual time, end the run when more than N messages are delivered at\n"
       "one instant (objects keeping each other busy); default 1000000",
       [](RunConfig& c, const std::string& v) -> Status {
         char* end = nullptr;
         const unsigned long long n = std::strtoull(v.c_str(), &end, 10);
         // strtoull accepts a minus sign and wraps the result, so "-5" would become a huge limit
         // if its first character were not tested. Empty text would read as 0.
         if (v.empty() || *end != '\0' || v[0] == '-' || n == 0) {
           return Error("bad count '" + v + "' (a whole number above 0)");
         }
         c.maxInstantMessages = n;
         return {};
       }},
      {"--stats", "", "at the end, the exact statistics of every connection and object",
       [](RunConfig& c, const std::string&) -> Status {
         c.stats = true;
         return {};
       }},
      {"--stall", "DURATION",
       "warn when an observer stays not ready longer than this (default 5s), and\n"
       "when a pair of the connection file has not joined by then",
       [](RunConfig& c, const std::string& v) -> Status {
         std::optional<uint64_t> ns = ParseDuration(v);
         // Unlike --watchdog, zero has no meaning of its own here and is refused along with
         // unreadable text. The test for nullopt has to come first, since *ns is read after it.
         if (!ns || *ns == 0) return Error("bad duration '" + v + "' (use e.g. 5s, 500ms)");
         c.stallNs = ns;
         return {};
       }},
      {"--expect", "FILE",
       "lines the run must show (\"1.024s LEDs ○●○○●●\", as the plain view\n"
       "writes them); each one not seen is said at the end, and the status is 1",
       [](RunConfig& c, const std::string& v) -> Status {
         c.expectFile = v;
         return {};
       }},
      {"--tolerance", "DURATION",
       "in real time, how far from its time an expected line may come (20ms);\n"
       "in virtual time it must come at its time exactly",
       [](RunConfig& c, const std::string& v) -> Status {
         std::optional<uint64_t> ns = ParseDuration(v);
         if (!ns) return Error("bad duration '" + v + "' (use e.g. 20ms)");
         c.toleranceNs = ns;
         return {};
       }},
      {"--until", "TEXT", "end the run at the first line whose text contains TEXT",
       [](RunConfig& c, const std::string& v) -> Status {
         // An empty untilText is also what RunConfig holds when --until is not given, so the two
         // could not be told apart.
         if (v.empty()) return Error("an empty text");
         c.untilText = v;
         return {};
       }},
      {"--junit", "FILE", "with --expect, a JUnit XML report: one test case per expected line",
       [](RunConfig& c, const std::string& v) -> Status {
         c.junitFile = v;
         return {};
       }},
      {"--rate", "R",
       "virtual time paced at R robot seconds per wall second (0.25 to 64), as\n"
       "exact as --virtual-time, which it implies",
       [](RunConfig& c, const std::string& v) -> Status {
         char* end = nullptr;
         const double rate = std::strtod(v.c_str(), &end);
         // The range is written as a negated "inside" test so that "nan" is refused: each
         // comparison with NaN is false, and the negation makes that an error. With `rate < 0.25
         // || rate > 64` it would pass. Both bounds are allowed.
         if (v.empty() || *end != '\0' || !(rate >= 0.25 && rate <= 64)) {
           return Error("bad rate '" + v + "' (a number from 0.25 to 64)");
         }
         c.rate = rate;
         // No row sets virtualTime back to false, so --rate and --virtual-time can come in either
         // order.
         c.virtualTime = true;
         return {};
       }},
      {"--fault", "OBJECT:OP[:N]",
       "for tests of what survives: end OBJECT at its Nth request (default 1) for\n"
       "the kernel operation OP (Send, Call, AttachMemoryRegion, ...); repeatable",
       [](RunConfig& c, const std::string& v) -> Status {
         // Splits at the first colon and, further down, at the second: "A:Send:3" gives object "A"
         // and rest "Send:3", then count "3" and operation "Send". A colon at the start would
         // leave the object without a name.
         const size_t colon = v.find(':');
         if (colon == std::string::npos || colon == 0) {
           return Error("'" + v + "' is not OBJECT:OPERATION[:N]");
         }
         RunFault fault;
         fault.object = v.substr(0, colon);
         std::string rest = v.substr(colon + 1);
         if (const size_t second = rest.find(':'); second != std::string::npos) {
           const std::string count = rest.substr(second + 1);
           char* end = nullptr;
           const unsigned long n = std::strtoul(count.c_str(), &end, 10);
           // Everything after the second colon must be one number, so "3:4" fails at its colon and
           // "A:Send:" fails as empty. The count starts at 1, and the upper bound keeps the cast
           // to 32 bits below from dropping digits.
           if (count.empty() || *end != '\0' || count[0] == '-' || n == 0 || n > UINT32_MAX) {
             return Error("bad count '" + count + "' in '" + v + "'");
           }
           fault.nth = static_cast<uint32_t>(n);
           rest = rest.substr(0, second);
         }
         bool known = false;
         // The name must equal a row of link::kOperations, letter case included. A slip such as
         // "Sned" is thus an error now and not a fault that never strikes.
         for (const link::OperationInfo& row : link::kOperations) known = known || row.name == rest;
         if (!known) return Error("'" + rest + "' is not a kernel operation");
         fault.operation = rest;
         // Appended only after every check has passed, and not assigned as in the other rows; this
         // is what makes the option repeatable.
         c.faults.push_back(fault);
         return {};
       }},
      {"--no-system", "", "run only the images named, without the system objects",
       [](RunConfig& c, const std::string&) -> Status {
         c.system = false;
         return {};
       }},
      {"--help", "", "show this help",
       [](RunConfig& c, const std::string&) -> Status {
         c.help = true;
         return {};
       },
       "-h"},
  };
  return table;
}

// Joins a fixed introduction with one entry per table row, so a new row shows up here without a
// change.
std::string RunUsage() {
  std::string text =
      "usage: zemra run [IMAGE ...] [options]\n\n"
      "Boots the platform (service manager, object manager, system logger, power\n"
      "manager, file system service, virtual robot), loads each IMAGE (an object image,\n"
      ".so path or name; the LED blinker when none is named) in its own process, initialises and\n"
      "starts them, shows the robot's LEDs, then stops, destroys and unloads them in\n"
      "order. An IMAGE that fails to load is left out and the rest runs; a system\n"
      "object that fails to load stops the run. Every path is checked before anything\n"
      "starts: FILE options must be readable (--connect, --robot) or writable (--vcd,\n"
      "--trace), DIR options writable folders. Exit status: 0; 1 when an image did not\n"
      "load, an object crashed or a lifecycle step failed; 2 for a bad option or path.\n\n"
      "options:\n";
  for (const RunOption& row : RunOptionTable()) {
    std::string left = "  " + row.name + (row.valueName.empty() ? "" : " " + row.valueName);
    // Pads the left part to 24 characters; a longer one is kept whole. "  --for DURATION" has 16
    // and gets 8 spaces, and with the separating space below its help starts after 25 characters.
    if (left.size() < 24) left.resize(24, ' ');
    // A help text of several lines goes on under its first.
    std::string help = row.help;
    // Puts left.size() + 1 spaces after each line end, the same width that precedes the first
    // line. The search goes on at `at + 1`, past the line end just handled, and the spaces put in
    // hold no line end, so the loop finishes.
    for (size_t at = help.find('\n'); at != std::string::npos; at = help.find('\n', at + 1)) {
      help.insert(at + 1, std::string(left.size() + 1, ' '));
    }
    text += left + " " + help + "\n";
  }
  return text;
}

}  // namespace zemra::tool
