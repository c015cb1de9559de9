// Names as JSON strings, quoted and escaped by the JSON library, with bytes that are not
// UTF-8 replaced rather than refused (names come from images). Each name is escaped once and
// kept, as message names come from a small set; past kKept names a new one is escaped each
// time it comes, so that an image that makes up ever new names costs time, not memory.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace zemra::view {

// text as a JSON string, quotes included.
std::string JsonString(std::string_view text);

class JsonNames {
 public:
  static constexpr size_t kKept = 4096;

  // Every name is given as prefix + name.
  explicit JsonNames(std::string_view prefix = {}) : prefix_(prefix) {}

  // prefix + name as a JSON string; valid until the next call.
  std::string_view Quoted(std::string_view name);
  size_t kept() const { return kept_.size(); }

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };

  std::string prefix_;
  std::unordered_map<std::string, std::string, Hash, std::equal_to<>> kept_;
  std::string passing_;  // the last name not kept
};

}  // namespace zemra::view
