// The path options of `zemra run` checked before anything boots, so that a bad path is one
// line and status 2 at once instead of a whole run that writes nothing or fails at its end.
//
// Rules, one per kind of option:
//   --log-dir              a folder that can be written; made when missing and its parent is
//                          a folder that can be written (a note says so)
//   --fs-root              a folder that exists and can be written: the service's files are
//                          the user's, so a mistyped root is said, not made; without the
//                          option ./zemra-fs, made when missing (quietly) and removed at the
//                          end when nothing was written to it
//   --vcd, --trace, --junit, --record
//                          a file that can be written, or created in a folder that can be
//   --connect, --robot, --expect  a file that can be read
// Each error line names the option, the path and why: "--trace /a/b.json: cannot create the
// file: No such file or directory". --fs-root counts only when the system objects are booted
// (its only user is the file system service).
#pragma once

#include <string>
#include <vector>

#include "host/base/result.h"
#include "tools/zemra/run_options.h"

namespace zemra::tool {

// Checks every path option, and changes nothing: a refused run leaves no trace behind.
Status CheckRunPaths(const RunConfig& config);

struct MadeFolders {
  std::vector<std::string> notes;  // "made the folder logs for --log-dir"
  std::string madeFsRoot;          // the default root when this run made it, else empty
};

// Makes the missing folders, once the run is sure to start; or why one could not be made.
Result<MadeFolders> MakeRunFolders(const RunConfig& config);

// The run is over: the default root goes again when this run made it and it stayed empty.
void RemoveUnusedFsRoot(const MadeFolders& made);

}  // namespace zemra::tool
