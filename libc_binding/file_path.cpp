/*
 * Accepts a path when its leading run of allowed characters spans it whole.
 */
#include "libc_binding/file_path.h"

#include <cstring>

bool PathCharactersAllowed(const char* path) {
  return std::strspn(path, kAllowedPathCharacters) == std::strlen(path);
}
