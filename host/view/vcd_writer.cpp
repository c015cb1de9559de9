// Writes the VCD header at construction and one block of changes per time after it.
#include "host/view/vcd_writer.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>

#ifndef ZEMRA_VERSION_STRING
#define ZEMRA_VERSION_STRING "unknown"
#endif

namespace zemra::view {
namespace {

// Identifier codes are printable ASCII from '!' to '~', more than one character past 94 LEDs.
std::string IdentifierCode(size_t index) {
  std::string code;
  do {
    // Base-94 digits come out lowest first, so index 93 gives "~" and index 94 gives '!' followed
    // by '"'. The do-while makes index 0 yield "!" rather than an empty code.
    code += static_cast<char>('!' + index % 94);
    index /= 94;
  } while (index != 0);
  return code;
}

// SOURCE_DATE_EPOCH's date in UTC; else the local date and time when wallClock; else empty.
std::string RecordDate(bool wallClock) {
  std::tm parts{};
  const char* epoch = std::getenv("SOURCE_DATE_EPOCH");
  char* end = nullptr;
  const long long fixed = epoch != nullptr ? std::strtoll(epoch, &end, 10) : -1;
  // The whole string must be a number: "12x" leaves end at the 'x'. An empty string leaves end at
  // its terminator as well, so it needs the separate *epoch test.
  if (epoch != nullptr && *epoch != '\0' && *end == '\0' && fixed >= 0) {
    const auto when = static_cast<std::time_t>(fixed);
    gmtime_r(&when, &parts);
  } else if (wallClock) {
    const std::time_t now = std::time(nullptr);
    localtime_r(&now, &parts);
  } else {
    return "";
  }
  char text[64];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
  return text;
}

}  // namespace

std::string VcdSafeName(const std::string& locator) {
  std::string name;
  for (char c : locator) {
    // Plain ranges keep the result independent of the locale; each byte of a multi-byte character
    // becomes its own '_'.
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    name += keep ? c : '_';
  }
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) name.insert(0, "_");
  return name;
}

VcdWriter::VcdWriter(std::ostream& out, std::vector<std::string> ledNames, VcdHeader header)
    : out_(out), values_(ledNames.size(), false) {
  std::set<std::string> taken;
  for (size_t i = 0; i < ledNames.size(); ++i) {
    const std::string base = VcdSafeName(ledNames[i]);
    std::string name = base;
    // Suffixed names are checked against taken too: "a", "a_2", "a" gives "a_3" for the last one.
    for (int n = 2; taken.count(name) != 0; ++n) name = base + "_" + std::to_string(n);
    taken.insert(name);
    wireNames_.push_back(name);
    codes_.push_back(IdentifierCode(i));
  }
  // Must come after the loop, because the header walks wireNames_ and codes_.
  WriteHeader(std::move(header));
}

Result<std::unique_ptr<VcdWriter>> VcdWriter::Create(const std::string& path,
                                                     std::vector<std::string> ledNames,
                                                     VcdHeader header) {
  auto file = std::make_unique<std::ofstream>(path, std::ios::binary | std::ios::trunc);
  if (!file->is_open()) return Error(path + ": cannot create: " + std::strerror(errno));
  auto writer = std::make_unique<VcdWriter>(*file, std::move(ledNames), std::move(header));
  // out_ already refers to this stream. Moving the unique_ptr hands over ownership without moving
  // the stream object, so the reference stays valid.
  writer->file_ = std::move(file);
  writer->path_ = path;
  return writer;
}

void VcdWriter::WriteHeader(VcdHeader header) {
  if (header.date.empty()) header.date = RecordDate(header.wallClock);
  if (header.version.empty()) header.version = std::string("Zemra ") + ZEMRA_VERSION_STRING;
  if (!header.date.empty()) out_ << "$date\n  " << header.date << "\n$end\n";
  out_ << "$version\n  " << header.version << "\n$end\n";
  out_ << "$timescale 1 us $end\n";
  out_ << "$scope module robot $end\n";
  for (size_t i = 0; i < wireNames_.size(); ++i) {
    out_ << "$var wire 1 " << codes_[i] << ' ' << wireNames_[i] << " $end\n";
  }
  out_ << "$upscope $end\n$enddefinitions $end\n";
  // Time 0 matches the initial lastTimeUs_, so a change within the first microsecond adds no
  // second "#0".
  out_ << "#0\n$dumpvars\n";
  for (const std::string& code : codes_) out_ << '0' << code << '\n';
  out_ << "$end\n";
}

void VcdWriter::OnEvent(const ViewEvent& event) {
  const auto* change = std::get_if<LedChange>(&event.what);
  if (finished_ || change == nullptr) return;
  if (change->index < 0 || static_cast<size_t>(change->index) >= values_.size()) return;
  const auto index = static_cast<size_t>(change->index);
  const bool on = change->value != 0;
  // Compared as on or off, so a step from 1 to 5 writes nothing.
  if (values_[index] == on) return;
  values_[index] = on;
  // Whole microseconds, rounded down: 1999 ns becomes 1. Changes that land on the same microsecond
  // share one "#" line.
  const uint64_t timeUs = event.timeNs / 1000;
  if (timeUs > lastTimeUs_) {
    out_ << '#' << timeUs << '\n';
    lastTimeUs_ = timeUs;
  }
  out_ << (on ? '1' : '0') << codes_[index] << '\n';
}

void VcdWriter::Finish(uint64_t endTimeNs) {
  // lastTimeUs_ does not take the end time, so without this guard a second call could write the
  // same "#" line again.
  if (finished_) return;
  finished_ = true;
  const uint64_t endUs = endTimeNs / 1000;
  if (endUs > lastTimeUs_) out_ << '#' << endUs << '\n';
  out_.flush();
  if (file_) {
    file_->close();
    // Stream error bits stay set, so this catches an earlier failed write as well as one that
    // shows up only when close empties the buffer.
    fileFailed_ = file_->fail();
  }
}

Status VcdWriter::Written() const {
  if (!fileFailed_) return {};
  return Error(path_, 0, "cannot write the whole record");
}

}  // namespace zemra::view
