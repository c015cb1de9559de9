// The zemra program as a function: main() hands it the arguments after the program's name and
// the standard streams; tests call it in process with streams of their own. Exit status: 0,
// 1 when a problem was reported, 2 for a bad command line or file.
//
// `run` boots a kernel and takes SIGINT and SIGTERM for the length of the run (the first asks
// the run to stop in order, a second ends the process), so one run at a time per process.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace zemra::tool {

int Zemra(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace zemra::tool
