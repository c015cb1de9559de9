/*
 * Looks a name up without its prefix, and quotes prefix plus name only on a miss.
 */
#include "host/view/json_names.h"

#include <nlohmann/json.hpp>

namespace zemra::view {

std::string JsonString(std::string_view text) {
  return nlohmann::json(std::string(text))
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string_view JsonNames::Quoted(std::string_view name) {
  if (auto kept = kept_.find(name); kept != kept_.end()) return kept->second;
  std::string quoted = JsonString(prefix_ + std::string(name));
  // Strings in the map stay put as it grows; passing_ is overwritten by the next unkept name.
  if (kept_.size() >= kKept) {
    passing_ = std::move(quoted);
    return passing_;
  }
  return kept_.emplace(std::string(name), std::move(quoted)).first->second;
}

}  // namespace zemra::view
