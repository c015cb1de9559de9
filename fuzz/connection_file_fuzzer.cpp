// Fuzzes the connection-file parser with the input as the file's text. A parse that succeeds
// must hand back only pairs the format allows; anything else is a fault of the parser.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string_view>

#include "host/sysobj/config/connection_file.h"

namespace {

bool ValidName(const std::string& name) {
  if (name.empty() || name.size() > zemra::config::kMaxServiceNameLength) return false;
  for (unsigned char c : name) {
    if (c <= ' ' || c > '~' || c == '#') return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto result = zemra::config::ParseConnections(text, "fuzz.connect");
  if (!result.ok()) {
    if (result.error().Text().empty()) std::abort();
    return 0;
  }
  std::set<std::pair<std::string, std::string>> seen;
  for (const zemra::config::Connection& c : result.value()) {
    if (!ValidName(c.subject) || !ValidName(c.observer) || c.line < 1) std::abort();
    if (!seen.insert({c.subject, c.observer}).second) std::abort();
  }
  return 0;
}
