// `zemra replay REC.mcap OBJECT [--image IMAGE]`: runs OBJECT's image (or IMAGE, another build
// of it) alone against what the recording holds for it and compares everything it sends with
// the recording. Prints "identical" and returns 0, or prints the first difference and returns
// 1; a bad command line, a recording it cannot read, one without replay channels or without
// OBJECT is one line and 2.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace zemra::tool {

int Replay(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace zemra::tool
