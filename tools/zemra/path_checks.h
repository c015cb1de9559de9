// The path options of `zemra run` checked before anything boots, so that a bad path is one
// line and status 2 at once instead of a whole run that writes nothing or fails at its end.
//
// Rules, one per kind of option:
//   --log-dir, --fs-root   a folder that can be written; made when missing and its parent
//                          folder exists (a note says so)
//   --vcd, --trace         a file that can be created or written (an existing one is kept
//                          until the run writes it)
//   --connect, --robot     a file that can be read
// Each error line names the option, the path and why: "--trace /a/b.json: cannot create the
// file: No such file or directory".
#pragma once

#include <string>
#include <vector>

#include "host/base/result.h"
#include "tools/zemra/run_options.h"

namespace zemra::tool {

// The notes to show ("made the folder logs for --log-dir"), or the first bad path's line.
// Makes the missing folders that the rules allow. --fs-root is checked only when the system
// objects are booted (its only user is the file system service).
Result<std::vector<std::string>> CheckRunPaths(const RunConfig& config);

}  // namespace zemra::tool
