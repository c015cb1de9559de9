// `zemra new NAME`: a folder NAME in the current folder with a project of one's own object,
// ready to build against the installed package: CMakeLists.txt, the object and its entry
// table, its unit test on the test kit, a connection file and a short README. NAME is the
// image's name (NAME.so), an identifier: a letter, then letters, digits or _, at most 48.
// An existing NAME is never touched. Exit status 0, or 2 with one line.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace zemra::tool {

int NewProject(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace zemra::tool
