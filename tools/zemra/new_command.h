// `zemra new NAME`: a folder NAME in the current folder with a project of one's own object,
// ready to build against the installed package: CMakeLists.txt, the object and its entry
// table, its unit test on the test kit, a connection file and a short README. NAME is the
// image's name (NAME.so), an identifier: a letter, then letters, digits or _, at most 48.
// An existing NAME is never touched. Exit status 0, or 2 with one line. It ends with the
// commands that build, test and run the project, which name the install's prefix when CMake
// would not find the package by itself.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace zemra::tool {

// Where an install puts the package and its prefix, each relative to its bin/ folder.
extern const char kPackageFromBin[];
extern const char kPrefixFromBin[];

// The prefix of the install whose bin/ is programDir (its package is where kPackageFromBin
// says), or empty when there is none: a zemra that runs from its build tree.
std::string InstallPrefixOf(const std::string& programDir);

// The lines that build, test and run the project NAME: with -DCMAKE_PREFIX_PATH=PREFIX, quoted
// for the shell, unless prefix is empty or one that CMake searches by itself (/usr/local, /usr,
// /).
std::string BuildAndRunCommands(const std::string& name, const std::string& prefix);

int NewProject(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace zemra::tool
