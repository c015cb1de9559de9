// A number in the fixed form that lines and reports show it in: "1.024" (three places).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace zemra {

inline std::string DecimalText(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", value);
  return text;
}

// Nanoseconds as seconds, "1.024s".
inline std::string SecondsText(uint64_t ns) {
  return DecimalText(static_cast<double>(ns) / 1e9) + "s";
}

}  // namespace zemra
