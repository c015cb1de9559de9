/*
 * Parses a whole JSON text into a tree of JsonValue by recursive descent and gives nullopt for all
 * of it at the first thing it cannot read. One cursor moves through the text and never goes back,
 * so each alternative is chosen before anything but white space is consumed. Value chooses by the
 * next character and calls itself for nested fields and items.
 */
#include "host/kernel/json_check.h"

#include <cstdlib>

namespace zemra::kernel::testing {
namespace {

class Parser {
 public:
  explicit Parser(const std::string& text) : text_(text) {}

  std::optional<JsonValue> Document() {
    std::optional<JsonValue> value = Value();
    Space();
    // Anything but white space after the value is refused: in "1 2" the cursor stops at 2 of 3.
    if (!value || at_ != text_.size()) return std::nullopt;
    return value;
  }

 private:
  void Space() {
    while (at_ < text_.size() &&
           (text_[at_] == ' ' || text_[at_] == '\n' || text_[at_] == '\t' || text_[at_] == '\r')) {
      ++at_;
    }
  }
  bool Take(char c) {
    Space();
    if (at_ < text_.size() && text_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }
  bool Word(const std::string& word) {
    if (text_.compare(at_, word.size(), word) != 0) return false;
    at_ += word.size();
    return true;
  }

  std::optional<std::string> String() {
    if (!Take('"')) return std::nullopt;
    std::string out;
    while (at_ < text_.size()) {
      char c = text_[at_++];
      if (c == '"') return out;
      // A control character must come escaped, so a raw line break inside quotes fails the
      // document.
      if (static_cast<unsigned char>(c) < 0x20) return std::nullopt;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (at_ >= text_.size()) return std::nullopt;
      char e = text_[at_++];
      if (e == 'u') {
        if (at_ + 4 > text_.size()) return std::nullopt;
        out += static_cast<char>(std::strtol(text_.substr(at_, 4).c_str(), nullptr, 16));
        at_ += 4;
      } else if (e == 'n') {
        out += '\n';
      } else if (e == '"' || e == '\\' || e == '/') {
        out += e;
      } else if (e == 't') {
        out += '\t';
      } else {
        return std::nullopt;
      }
    }
    return std::nullopt;
  }

  std::optional<JsonValue> Value() {
    Space();
    if (at_ >= text_.size()) return std::nullopt;
    JsonValue value;
    char c = text_[at_];
    if (c == '{') {
      ++at_;
      value.type = JsonValue::Type::Object;
      if (Take('}')) return value;
      // A comma obliges another key: {"a":1,} fails in String, which finds the brace instead of a
      // quote.
      do {
        std::optional<std::string> key = String();
        if (!key || !Take(':')) return std::nullopt;
        std::optional<JsonValue> field = Value();
        if (!field) return std::nullopt;
        // A repeated key keeps its last value.
        value.fields[*key] = *field;
      } while (Take(','));
      if (!Take('}')) return std::nullopt;
      return value;
    }
    if (c == '[') {
      ++at_;
      value.type = JsonValue::Type::Array;
      if (Take(']')) return value;
      do {
        std::optional<JsonValue> item = Value();
        if (!item) return std::nullopt;
        value.items.push_back(*item);
      } while (Take(','));
      if (!Take(']')) return std::nullopt;
      return value;
    }
    if (c == '"') {
      std::optional<std::string> text = String();
      if (!text) return std::nullopt;
      value.type = JsonValue::Type::String;
      value.text = *text;
      return value;
    }
    if (Word("true") || Word("false")) {
      value.type = JsonValue::Type::Bool;
      // The letter before the last tells the two words apart: true ends in "ue", false in "se".
      value.boolean = text_[at_ - 1] == 'e' && text_[at_ - 2] == 'u';
      return value;
    }
    if (Word("null")) return value;
    const char* start = text_.c_str() + at_;
    char* end = nullptr;
    // The end pointer says how far the number reached: for "12]" the cursor moves by 2 and the
    // bracket is left to the array. No movement means that no value starts here.
    value.number = std::strtod(start, &end);
    if (end == start) return std::nullopt;
    at_ += static_cast<size_t>(end - start);
    value.type = JsonValue::Type::Number;
    return value;
  }

  // Held by reference, so the text must outlive the parser.
  const std::string& text_;
  size_t at_ = 0;
};

}  // namespace

std::optional<JsonValue> ParseJson(const std::string& document) {
  return Parser(document).Document();
}

}  // namespace zemra::kernel::testing
