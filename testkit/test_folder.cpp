// A test's own temporary folder.
#include "testkit/test_folder.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

namespace testkit {

TestFolder::TestFolder(std::string_view label) {
  const char* base = getenv("TMPDIR");
  std::string pattern = (base != nullptr && *base != '\0') ? base : "/tmp";
  pattern += "/zemra-";
  // A slash would name a parent folder that mkdtemp does not make, and a NUL would cut the pattern
  // short.
  for (char c : label) pattern += (c == '/' || c == '\0') ? '_' : c;
  pattern += "-XXXXXX";
  // mkdtemp writes the final name over the X's, so it needs a writable, NUL-terminated buffer.
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (mkdtemp(name.data()) != nullptr) path_ = name.data();
}

TestFolder::~TestFolder() {
  if (path_.empty()) return;
  // With an error code remove_all reports a failure instead of throwing, which would end the
  // program from a destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string TestFolder::Path(std::string_view name) const {
  std::string full = path_;
  full += '/';
  full += name;
  return full;
}

}  // namespace testkit
