// Each check asks the file system itself (stat, open, mkdir), so that the reason given is the
// system's own: a missing parent, a file in the way, no permission.
#include "tools/zemra/path_checks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zemra::tool {
namespace {

Error Bad(const std::string& option, const std::string& path, const std::string& why) {
  return Error(option + " " + path + ": " + why);
}

std::string Reason(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

// A folder to write in; made when missing. Returns whether it was made.
Result<bool> WritableFolder(const std::string& option, const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) {
    if (!S_ISDIR(info.st_mode)) return Bad(option, path, "not a folder");
    if (::access(path.c_str(), W_OK | X_OK) != 0) {
      return Bad(option, path, Reason("cannot write there"));
    }
    return false;
  }
  if (errno != ENOENT) return Bad(option, path, Reason("cannot reach it"));
  if (::mkdir(path.c_str(), 0755) != 0) return Bad(option, path, Reason("cannot make the folder"));
  return true;
}

Status WritableFile(const std::string& option, const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
    return Bad(option, path, "a folder, not a file");
  }
  // No truncation: a file that is there stays as it is until the run writes it.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return Bad(option, path, Reason("cannot create the file"));
  ::close(fd);
  return {};
}

Status ReadableFile(const std::string& option, const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
    return Bad(option, path, "a folder, not a file");
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Bad(option, path, Reason("cannot read"));
  ::close(fd);
  return {};
}

}  // namespace

Result<std::vector<std::string>> CheckRunPaths(const RunConfig& config) {
  std::vector<std::string> notes;
  const struct {
    const char* option;
    const std::string& path;
  } folders[] = {{"--log-dir", config.logDir}, {"--fs-root", config.system ? config.fsRoot : ""}};
  for (const auto& folder : folders) {
    if (folder.path.empty()) continue;
    Result<bool> made = WritableFolder(folder.option, folder.path);
    if (!made.ok()) return made.error();
    if (made.value()) notes.push_back("made the folder " + folder.path + " for " + folder.option);
  }
  const struct {
    const char* option;
    const std::string& path;
    bool written;
  } files[] = {{"--vcd", config.vcdFile, true},
               {"--trace", config.traceFile, true},
               {"--connect", config.connectFile, false},
               {"--robot", config.robotFile, false}};
  for (const auto& file : files) {
    if (file.path.empty()) continue;
    Status checked =
        file.written ? WritableFile(file.option, file.path) : ReadableFile(file.option, file.path);
    if (!checked.ok()) return checked.error();
  }
  return notes;
}

}  // namespace zemra::tool
