// Each check asks the file system itself (stat, access), so that the reason given is the
// system's own: a missing parent, a file in the way, no permission.
#include "tools/zemra/path_checks.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zemra::tool {
namespace {

// An option's name with its value, for the messages. The path is a reference and not a copy, so
// the string behind it must outlive the check; CheckRunPaths passes strings of its config, or
// kDefaultRoot.
struct PathOption {
  const char* option;
  const std::string& path;
};

// Adds the system's own reason, as in "--vcd a/b.vcd: cannot create the file: No such file or
// directory". The overload below is for cases where no system call failed.
Error Bad(const PathOption& p, const std::string& why, int error) {
  return Error(std::string(p.option) + " " + p.path + ": " + why + ": " + std::strerror(error));
}

Error Bad(const PathOption& p, const std::string& why) {
  return Error(std::string(p.option) + " " + p.path + ": " + why);
}

// Works on the text alone: "logs/run/" gives "logs", "run" gives ".", and both "/run" and "/" give
// "/". Trailing slashes go first, since otherwise "logs/" would name itself as its parent.
std::string Parent(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Whether something can be made at path: 0, or the errno that says why not.
int CannotMakeIn(const std::string& path) {
  struct stat info {};
  const std::string parent = Parent(path);
  if (::stat(parent.c_str(), &info) != 0) return errno;
  if (!S_ISDIR(info.st_mode)) return ENOTDIR;
  // Making an entry in a folder takes the right to write to it and the right to search it, so both
  // are asked for.
  if (::access(parent.c_str(), W_OK | X_OK) != 0) return errno;
  return 0;
}

// Whether path is there; a missing part of it (ENOENT) or a file in its way (ENOTDIR) count as
// not there, so that the parent's check says which.
Result<bool> Exists(const PathOption& p, struct stat* info) {
  // info is filled in only on this path, so callers may look at it only after a true.
  if (::stat(p.path.c_str(), info) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return Bad(p, "cannot reach it", errno);
}

// A missing folder passes if its parent would allow it to be made. Only one level may be missing,
// which matches the plain mkdir in MakeRunFolders.
Status WritableFolder(const PathOption& p) {
  struct stat info {};
  Result<bool> exists = Exists(p, &info);
  if (!exists.ok()) return exists.error();
  if (!exists.value()) {
    if (const int error = CannotMakeIn(p.path)) return Bad(p, "cannot make the folder", error);
    return {};
  }
  if (!S_ISDIR(info.st_mode)) return Bad(p, "not a folder");
  if (::access(p.path.c_str(), W_OK | X_OK) != 0) return Bad(p, "cannot write there", errno);
  return {};
}

// Opens and creates nothing, so a check that fails later leaves no empty file behind and an
// existing file keeps its content. Only folders are ruled out by type, so a device such as
// /dev/null can be named.
Status WritableFile(const PathOption& p) {
  struct stat info {};
  Result<bool> exists = Exists(p, &info);
  if (!exists.ok()) return exists.error();
  if (!exists.value()) {
    if (const int error = CannotMakeIn(p.path)) return Bad(p, "cannot create the file", error);
    return {};
  }
  if (S_ISDIR(info.st_mode)) return Bad(p, "a folder, not a file");
  if (::access(p.path.c_str(), W_OK) != 0) return Bad(p, "cannot write it", errno);
  return {};
}

// Unlike WritableFolder, this does not accept a missing folder, because MakeRunFolders makes only
// the default root and never one that was given.
Status ExistingWritableFolder(const PathOption& p) {
  struct stat info {};
  if (::stat(p.path.c_str(), &info) != 0) {
    if (errno == ENOENT) return Bad(p, "no such folder (the root must exist)");
    return Bad(p, "cannot reach it", errno);
  }
  if (!S_ISDIR(info.st_mode)) return Bad(p, "not a folder");
  if (::access(p.path.c_str(), W_OK | X_OK) != 0) return Bad(p, "cannot write there", errno);
  return {};
}

Status ReadableFile(const PathOption& p) {
  struct stat info {};
  if (::stat(p.path.c_str(), &info) != 0) return Bad(p, "cannot read", errno);
  // Needs its own test, because a folder can pass the check for reading below.
  if (S_ISDIR(info.st_mode)) return Bad(p, "a folder, not a file");
  if (::access(p.path.c_str(), R_OK) != 0) return Bad(p, "cannot read", errno);
  return {};
}

// A std::string and not just the macro, because PathOption keeps a reference to its path.
const std::string kDefaultRoot = kDefaultFsRoot;

}  // namespace

// Changes nothing on disk and stops at the first problem, so one message is reported at a time. An
// empty string means that the option was not given and is skipped; only the file system root has a
// default to check instead, and only when the run includes the system.
Status CheckRunPaths(const RunConfig& config) {
  if (!config.logDir.empty()) {
    Status checked = WritableFolder({"--log-dir", config.logDir});
    if (!checked.ok()) return checked;
  }
  if (config.system) {
    Status checked = config.fsRoot.empty() ? WritableFolder({"--fs-root", kDefaultRoot})
                                           : ExistingWritableFolder({"--fs-root", config.fsRoot});
    if (!checked.ok()) return checked;
  }
  for (const PathOption& file :
       {PathOption{"--vcd", config.vcdFile}, PathOption{"--trace", config.traceFile},
        PathOption{"--junit", config.junitFile}, PathOption{"--record", config.recordFile}}) {
    if (file.path.empty()) continue;
    Status checked = WritableFile(file);
    if (!checked.ok()) return checked;
  }
  for (const PathOption& file :
       {PathOption{"--connect", config.connectFile}, PathOption{"--robot", config.robotFile},
        PathOption{"--expect", config.expectFile}}) {
    if (file.path.empty()) continue;
    Status checked = ReadableFile(file);
    if (!checked.ok()) return checked;
  }
  return {};
}

// A folder that is already there (EEXIST) is no error, but it is not recorded either. So the notes
// and madeFsRoot name only what this call made itself.
Result<MadeFolders> MakeRunFolders(const RunConfig& config) {
  MadeFolders made;
  if (!config.logDir.empty()) {
    if (::mkdir(config.logDir.c_str(), 0755) == 0) {
      made.notes.push_back("made the folder " + config.logDir + " for --log-dir");
    } else if (errno != EEXIST) {
      return Bad({"--log-dir", config.logDir}, "cannot make the folder", errno);
    }
  }
  if (config.system && config.fsRoot.empty()) {
    if (::mkdir(kDefaultRoot.c_str(), 0755) == 0) {
      made.madeFsRoot = kDefaultRoot;
    } else if (errno != EEXIST) {
      return Bad({"--fs-root", kDefaultRoot}, "cannot make the folder", errno);
    }
  }
  return made;
}

// Does nothing when the root was given or existed before, since madeFsRoot is empty then. The
// result of rmdir is ignored because a root that is in use is expected to refuse.
void RemoveUnusedFsRoot(const MadeFolders& made) {
  // rmdir removes only an empty folder: anything written there stays.
  if (!made.madeFsRoot.empty()) ::rmdir(made.madeFsRoot.c_str());
}

}  // namespace zemra::tool
