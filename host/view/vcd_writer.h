// The LED record: the LEDs as a Value Change Dump, the text form that waveform viewers open.
//
// The header carries $date (see VcdHeader), $version and a $timescale of 1 us, then one 1-bit wire
// per LED in a module "robot", named after its locator with every byte that is not a letter, digit
// or '_' made '_' ("PRM:/r1/c1/c2/c3/l1-LED2:l1" gives "PRM__r1_c1_c2_c3_l1_LED2_l1"; a name that
// would repeat gets "_2", "_3", ...). "#0" with $dumpvars sets every LED off. Each later time
// with a change gets one "#T" line followed by the wires that changed; values are 0 (off) and
// 1 (on). Times never go back: an event older than the last written time is written at that
// time. Finish writes the end time, so the last state has a length, and flushes.
#pragma once

#include <cstdint>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "host/base/result.h"
#include "host/view/view_event.h"

namespace zemra::view {

struct VcdHeader {
  // empty: the time given by SOURCE_DATE_EPOCH when set (so that two runs can give the same
  // bytes); otherwise the current date and time for a run on the wall clock, and no $date
  // section at all for one in virtual time, whose record is then the same in every run
  std::string date;
  std::string version;  // empty: "Zemra" with the project's version
  bool wallClock = true;
};

class VcdWriter : public ViewSink {
 public:
  // Writes the header at once. out must outlive the writer.
  VcdWriter(std::ostream& out, std::vector<std::string> ledNames, VcdHeader header = {});

  // A writer that owns the file at path, or why the file cannot be created.
  static Result<std::unique_ptr<VcdWriter>> Create(const std::string& path,
                                                   std::vector<std::string> ledNames,
                                                   VcdHeader header = {});

  void OnEvent(const ViewEvent& event) override;
  void Finish(uint64_t endTimeNs) override;

  // After Finish: the file written whole, or why not (a full disk, say). A writer on a stream
  // of the caller's says nothing of it.
  Status Written() const;

  // The wire names, in LED order, as written in the header.
  const std::vector<std::string>& wireNames() const { return wireNames_; }

 private:
  void WriteHeader(VcdHeader header);

  std::unique_ptr<std::ofstream> file_;
  std::string path_;  // of file_
  bool fileFailed_ = false;
  std::ostream& out_;
  std::vector<std::string> wireNames_;
  std::vector<std::string> codes_;
  std::vector<bool> values_;
  uint64_t lastTimeUs_ = 0;
  bool finished_ = false;
};

// locator made a VCD-safe identifier (see above), without the repeat suffix.
std::string VcdSafeName(const std::string& locator);

}  // namespace zemra::view
