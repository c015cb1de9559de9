// TestFolder: a folder of one test's own under the system's temporary folder ($TMPDIR, else
// /tmp), made empty when the object is built and removed with everything in it when it goes.
// Tests that run in parallel, in one process or in many, never share a path through it.
#pragma once

#include <string>
#include <string_view>

namespace testkit {

class TestFolder {
 public:
  // `label` becomes part of the folder's name, so that a folder left by a killed test says
  // whose it was. A folder that cannot be made leaves path() empty.
  explicit TestFolder(std::string_view label = "test");
  ~TestFolder();
  TestFolder(const TestFolder&) = delete;
  TestFolder& operator=(const TestFolder&) = delete;

  bool ok() const { return !path_.empty(); }
  const std::string& path() const { return path_; }
  // `name` inside the folder; nothing is created.
  std::string Path(std::string_view name) const;

 private:
  std::string path_;
};

// The whole content of a file, byte for byte; empty when it cannot be read.
std::string ReadWholeFile(const std::string& path);

}  // namespace testkit
