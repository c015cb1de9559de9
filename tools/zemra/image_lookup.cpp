/*
 * Turns the name of an image into a path. SystemImagePath() settles on the first place that
 * applies and does not check that the file is there, while FindImage() gathers candidates in order
 * and returns the first readable one, or an error. Both read the environment at each call.
 */
#include "tools/zemra/image_lookup.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

#include "tools/zemra/image_paths.h"

#ifndef ZEMRA_IMAGES_FROM_BIN
#define ZEMRA_IMAGES_FROM_BIN "../lib/zemra/images"
#endif

namespace zemra::tool {
namespace {

namespace fs = std::filesystem;

// The file type is tested as well as the access, since a folder can be readable too.
bool Readable(const std::string& path) {
  std::error_code error;
  return fs::is_regular_file(path, error) && access(path.c_str(), R_OK) == 0;
}

std::string BuiltImagePath(const std::string& name) {
  for (const BuiltImage& image : kBuiltImages) {
    if (name == image.name) return image.path;
  }
  return "";
}

}  // namespace

std::string InstalledImageDir() {
  const std::string programDir = ProgramDir();
  if (programDir.empty()) return "";
  std::error_code error;
  // Resolves the "..": with the default, a program in /usr/bin gives /usr/lib/zemra/images. A
  // missing folder is no error to weakly_canonical, so is_directory decides.
  const fs::path dir = fs::weakly_canonical(fs::path(programDir) / ZEMRA_IMAGES_FROM_BIN, error);
  return !error && fs::is_directory(dir, error) ? dir.string() : "";
}

std::string SystemImagePath(const std::string& name) {
  const char* dir = std::getenv("ZEMRA_IMAGE_DIR");
  // The override is final: there is no fallback when the file is not in that folder.
  if (dir != nullptr && *dir != '\0') return std::string(dir) + "/" + name + ".so";
  if (const std::string installed = InstalledImageDir(); !installed.empty()) {
    return installed + "/" + name + ".so";
  }
  const std::string built = BuiltImagePath(name);
  return built.empty() ? name + ".so" : built;
}

Result<std::string> FindImage(const std::string& image) {
  // The length test leaves a bare ".so" as a name, not a path.
  const bool isPath = image.find('/') != std::string::npos ||
                      (image.size() > 3 && image.compare(image.size() - 3, 3, ".so") == 0);
  if (isPath) {
    if (!Readable(image)) return Error(image + ": no such image");
    return image;
  }
  const std::string file = image + ".so";
  std::vector<std::string> candidates;
  if (const std::string programDir = ProgramDir(); !programDir.empty()) {
    candidates.push_back(programDir + "/" + file);
  }
  if (const std::string installed = InstalledImageDir(); !installed.empty()) {
    candidates.push_back(installed + "/" + file);
  }
  if (const std::string built = BuiltImagePath(image); !built.empty()) candidates.push_back(built);
  if (const char* path = std::getenv("ZEMRA_IMAGE_PATH"); path != nullptr) {
    const std::string dirs = path;
    // Empty entries are skipped: "a::b" gives a, nothing, then b. After the last entry end is the
    // size, so start passes it and the loop ends.
    for (size_t start = 0; start <= dirs.size();) {
      const size_t end = std::min(dirs.find(':', start), dirs.size());
      if (end > start) candidates.push_back(dirs.substr(start, end - start) + "/" + file);
      start = end + 1;
    }
  }
  // Without a folder in front, this is relative to the current folder, and comes last.
  candidates.push_back(file);
  for (const std::string& candidate : candidates) {
    if (Readable(candidate)) return candidate;
  }
  return Error(image + ": no image " + file +
               " beside zemra, in ZEMRA_IMAGE_PATH or in the current folder");
}

}  // namespace zemra::tool
