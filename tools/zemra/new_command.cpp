/*
 * Makes a starter project on disk and tells the user how to build it. NewProject checks the
 * arguments and the name before it writes anything, makes the folder in the current one, and then
 * writes each entry of kProjectFiles, with Fill putting the names into both its path and its text.
 * The closing message comes from BuildAndRunCommands, which gets the prefix that InstallPrefixOf
 * derives from the running program's folder. When no package lies beside the program that prefix
 * is empty, and the commands leave it out.
 */
#include "tools/zemra/new_command.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <system_error>

#include "host/base/program_dir.h"
#include "tools/zemra/new_templates.h"

#ifndef ZEMRA_PACKAGE_FROM_BIN
// With the defaults, a program in /opt/zemra/bin finds its package in /opt/zemra/lib/cmake/Zemra
// and its prefix is /opt/zemra. A build with another layout can define both macros, and they must
// describe the same install.
#define ZEMRA_PACKAGE_FROM_BIN "../lib/cmake/Zemra"
#endif
#ifndef ZEMRA_PREFIX_FROM_BIN
#define ZEMRA_PREFIX_FROM_BIN ".."
#endif

namespace zemra::tool {

// A const at namespace scope is private to its file unless declared extern before; the header's
// declarations make these two visible to the test.
const char kPackageFromBin[] = ZEMRA_PACKAGE_FROM_BIN;
const char kPrefixFromBin[] = ZEMRA_PREFIX_FROM_BIN;

namespace {

namespace fs = std::filesystem;

// The usage text and NewProject's error line spell out this number, so change all three together.
constexpr size_t kMaxNameLength = 48;

const char kNewUsage[] =
    "usage: zemra new NAME\n\n"
    "Makes the folder NAME with a project of one object image, NAME.so: CMakeLists.txt (it\n"
    "finds the installed package with find_package(Zemra)), the object and its entry table,\n"
    "its unit test on the test kit, NAME.connect and a README. NAME is a letter, then\n"
    "letters, digits or _ (at most 48); an existing NAME is left alone.\n";

// The name is later used as a path and as an unquoted word in the shell commands. Both rely on
// this check letting no slash, blank, dot or quote through.
bool IsIdentifier(const std::string& name) {
  if (name.empty() || name.size() > kMaxNameLength) return false;
  // The cast is needed because the <cctype> functions are undefined for negative values, which a
  // plain char can hold for bytes above 127.
  if (std::isalpha(static_cast<unsigned char>(name[0])) == 0) return false;
  for (char c : name) {
    if (std::isalnum(static_cast<unsigned char>(c)) == 0 && c != '_') return false;
  }
  return true;
}

std::string Fill(std::string_view text, const std::string& name, const std::string& className) {
  std::string out(text);
  for (const auto& [key, value] :
       {std::pair<std::string, std::string>{"@NAME@", name}, {"@CLASS@", className}}) {
    for (size_t at = out.find(key); at != std::string::npos; at = out.find(key, at)) {
      out.replace(at, key.size(), value);
      // Steps over the inserted value, so the search goes on behind it and would end even if a
      // value contained its own key.
      at += value.size();
    }
  }
  return out;
}

// Compares the whole path: /usr/local/zemra-1.0 is not on the list and still needs the setting.
bool IsSearchedByCMake(const std::string& prefix) {
  return prefix == "/" || prefix == "/usr" || prefix == "/usr/local";
}

// One word for sh: as it is when it needs no quotes, else in single quotes.
std::string ShellWord(const std::string& text) {
  // An empty text counts as not plain, since without quotes the word would vanish from the
  // command.
  const bool plain = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 ||
           std::string_view("/._-+:,@%=").find(c) != std::string_view::npos;
  });
  if (plain) return text;
  std::string quoted = "'";
  // Nothing can be escaped inside single quotes, so a quote closes them, adds an escaped one and
  // opens them again: it's becomes 'it'\''s'.
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

}  // namespace

std::string InstallPrefixOf(const std::string& programDir) {
  if (programDir.empty()) return "";
  std::error_code error;
  const fs::path bin(programDir);
  if (!fs::is_regular_file(bin / kPackageFromBin / "ZemraConfig.cmake", error)) return "";
  // Resolves the ".." and any links, so the user sees /opt/zemra and not /opt/zemra/bin/.. in the
  // command.
  const fs::path prefix = fs::weakly_canonical(bin / kPrefixFromBin, error);
  return error ? std::string() : prefix.string();
}

std::string BuildAndRunCommands(const std::string& name, const std::string& prefix) {
  const std::string where = prefix.empty() || IsSearchedByCMake(prefix)
                                ? std::string()
                                : " " + ShellWord("-DCMAKE_PREFIX_PATH=" + prefix);
  return "  cmake -S " + name + " -B " + name + "/build" + where + " && cmake --build " + name +
         "/build && ctest --test-dir " + name + "/build\n" + "  zemra run " + name + "/build/" +
         name + ".so --connect " + name + "/" + name + ".connect\n";
}

int NewProject(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
    out << kNewUsage << std::flush;
    return 0;
  }
  if (args.size() != 1) {
    err << "zemra new: give one NAME\n" << kNewUsage << std::flush;
    return 2;
  }
  const std::string& name = args[0];
  if (!IsIdentifier(name)) {
    err << "zemra new: '" << name
        << "' is not a NAME (a letter, then letters, digits or _, at most 48)" << std::endl;
    return 2;
  }
  std::error_code error;
  // Looks at the name itself without following a link, so a link that points nowhere also counts
  // as existing.
  if (fs::symlink_status(name, error).type() != fs::file_type::not_found) {
    err << "zemra new: " << name << " already exists; nothing was written" << std::endl;
    return 2;
  }
  if (!fs::create_directory(name, error)) {
    err << "zemra new: " << name << ": cannot make the folder: " << error.message() << std::endl;
    return 2;
  }
  std::string className = name;
  className[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(className[0])));
  for (const ProjectFile& file : kProjectFiles) {
    const std::string path = name + "/" + Fill(file.path, name, className);
    std::ofstream stream(path);
    stream << Fill(file.text, name, className);
    // Closing writes out what is still buffered, so the check below also catches a failure, such
    // as a full disk, that shows only then.
    stream.close();
    if (!stream) {
      err << "zemra new: " << path << ": cannot write the file" << std::endl;
      return 2;
    }
  }
  out << "zemra: made " << name << "/; build, test and run it with\n"
      << BuildAndRunCommands(name, InstallPrefixOf(ProgramDir())) << std::flush;
  return 0;
}

}  // namespace zemra::tool
