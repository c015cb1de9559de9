// The folder of the running program, from /proc/self/exe: where zemra finds what was
// installed beside it (the object host, the images, the CMake package).
#pragma once

#include <filesystem>
#include <string>
#include <system_error>

namespace zemra {

// Empty when the link cannot be read.
inline std::string ProgramDir() {
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::string() : self.parent_path().string();
}

}  // namespace zemra
