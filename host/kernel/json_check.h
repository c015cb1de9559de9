// A small JSON reader for the tests of the trace file: it parses a whole document strictly
// (any syntax error fails) into a tree that tests can inspect.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zemra::kernel::testing {

struct JsonValue {
  enum class Type { Null, Bool, Number, String, Array, Object };
  Type type = Type::Null;
  bool boolean = false;
  double number = 0;
  std::string text;
  std::vector<JsonValue> items;
  std::map<std::string, JsonValue> fields;

  const JsonValue* Field(const std::string& name) const {
    auto it = fields.find(name);
    return it == fields.end() ? nullptr : &it->second;
  }
};

std::optional<JsonValue> ParseJson(const std::string& document);

}  // namespace zemra::kernel::testing
