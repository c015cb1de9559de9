#include "host/view/terminal_conventions.h"

#include <langinfo.h>
#include <locale.h>
#include <strings.h>
#include <unistd.h>

#include <string>

namespace zemra::view {
namespace {

bool Set(const char* value) {
  return value != nullptr && value[0] != '\0';
}

// The locale's character set as the C library knows it; a locale not installed here goes by
// its name ("xx_YY.UTF-8"), which is what the terminal it came from speaks.
bool IsUtf8Locale(const std::string& name) {
  if (name.empty()) return false;  // C
  if (locale_t locale = ::newlocale(LC_CTYPE_MASK, name.c_str(), nullptr)) {
    const std::string codeset = ::nl_langinfo_l(CODESET, locale);
    ::freelocale(locale);
    return ::strcasecmp(codeset.c_str(), "UTF-8") == 0;
  }
  const size_t dot = name.find('.');
  if (dot == std::string::npos) return false;
  std::string charset = name.substr(dot + 1, name.find('@') - dot - 1);
  return ::strcasecmp(charset.c_str(), "UTF-8") == 0 || ::strcasecmp(charset.c_str(), "utf8") == 0;
}

}  // namespace

TerminalConventions TerminalConventionsOf(const EnvironmentLookup& getenv) {
  TerminalConventions conventions;
  conventions.color = !Set(getenv("NO_COLOR"));
  const char* term = getenv("TERM");
  conventions.cursorControl = Set(term) && std::string(term) != "dumb";
  std::string locale;
  for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    if (Set(getenv(name))) {
      locale = getenv(name);
      break;
    }
  }
  conventions.utf8 = IsUtf8Locale(locale);
  return conventions;
}

bool InForegroundOf(int fd) {
  const pid_t foreground = ::tcgetpgrp(fd);
  return foreground < 0 || foreground == ::getpgrp();
}

}  // namespace zemra::view
