// The options of `zemra run`, parsed from the command line into one RunConfig. Each option
// is one row of RunOptionTable(): to add an option, add a field to RunConfig and a row to the
// table (run_options.cpp); --help is generated from the rows.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "host/base/result.h"

namespace zemra::tool {

// --fault OBJECT:OPERATION[:N]: end OBJECT at its Nth request (1 by default) for OPERATION.
struct RunFault {
  std::string object;
  std::string operation;
  uint32_t nth = 1;
};

struct RunConfig {
  std::vector<std::string> images;
  std::optional<uint64_t> durationNs;
  bool virtualTime = false;
  std::string traceFile;
  std::string logDir;
  std::string connectFile;    // empty: the default connection
  std::string robotFile;      // empty: the six head LEDs
  std::string fsRoot;         // empty: the default, ./zemra-fs
  std::string view = "auto";  // auto, terminal, plain, none
  std::string vcdFile;
  std::string recordFile;  // MCAP recording, when set
  std::optional<uint16_t> webPort;
  std::optional<uint16_t> foxglovePort;
  bool ascii = false;
  bool system = true;                          // boot the system objects around the images
  std::optional<uint64_t> watchdogNs;          // none: the kernel's default; 0: off
  std::optional<uint64_t> maxInstantMessages;  // none: the kernel's default
  std::vector<RunFault> faults;
  bool stats = false;               // the statistics table at the end
  std::optional<uint64_t> stallNs;  // none: the live checks' default
  std::string expectFile;
  std::string untilText;
  std::string junitFile;
  std::optional<uint64_t> toleranceNs;  // real time; none: the default
  std::optional<double> rate;           // virtual time paced at this many robot s per s
  bool help = false;
};

struct RunOption {
  std::string name;       // "--for"
  std::string valueName;  // "DURATION"; empty for a flag
  std::string help;       // a line end goes on in the help column
  // Applies the value (empty for a flag), or says what is wrong with it.
  std::function<Status(RunConfig& config, const std::string& value)> apply;
  std::string shortName = {};  // "-h"; most options have none
};

const std::vector<RunOption>& RunOptionTable();

// Parses the arguments after "run" (through CLI11, with one option per row), or says what is
// wrong with the first bad one (run_arguments.cpp).
Result<RunConfig> ParseRunArguments(const std::vector<std::string>& args);

// "10s", "250ms", "2m", "1.5s", "100us", "5" (seconds).
std::optional<uint64_t> ParseDuration(const std::string& text);

std::string RunUsage();
// The line after a usage error's own.
inline constexpr const char* kRunHelpHint = "see 'zemra run --help' for the options";

// The file system service's root folder that the run uses.
inline constexpr const char* kDefaultFsRoot = "zemra-fs";
inline std::string FsRootOf(const RunConfig& config) {
  return config.fsRoot.empty() ? kDefaultFsRoot : config.fsRoot;
}

}  // namespace zemra::tool
