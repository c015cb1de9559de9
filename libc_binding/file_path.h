// Which paths the file binding sends to the service: only paths made of the allowed
// characters, and only shorter than the request's 128-byte path field.
#pragma once

#include <cstddef>

constexpr char kAllowedPathCharacters[] =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789$&#{}~%'()-@^`!_/.";

// True when every character of the NUL-terminated path is allowed. REQUIRES: path not null.
bool PathCharactersAllowed(const char* path);
