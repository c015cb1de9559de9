// DataManager: an observer's record of the regions it received and has not given back, each
// with the subject that sent it. A region may be given back only once nothing in this object
// holds it but its entry (reference count 1). Each entry holds the reference that the
// region's constructor created; every way out of the list gives that reference back exactly
// once (ExtractReleased hands it to the caller, who drops it).
#pragma once

#include <cstdint>
#include <list>

#include "runtime/entry_address.h"
#include "runtime/status.h"

class RCRegion;

struct ODataEntry {
  OEntryAddress subject;       // the subject's ready entry, from the notify message
  RCRegion* region = nullptr;  // the local region
  uint32_t subjectRegion = 0;  // the subject's token for it; 0 for V10 data
};

class DataManager {
 public:
  DataManager() : cursor(entries.end()) {}
  ~DataManager() { ClearAll(); }
  DataManager(const DataManager&) = delete;
  DataManager& operator=(const DataManager&) = delete;

  void Add(const OEntryAddress& subject, RCRegion* region, uint32_t subjectRegion);
  void Rewind() { cursor = entries.begin(); }
  // The next entry of subject, from the cursor on, whose region nobody else holds, taken out
  // of the list with its reference; the empty entry when there is none.
  ODataEntry ExtractReleased(const OEntryAddress& subject);
  // Drops every entry of subject and the reference each held; the regions' mappings are left
  // to the caller (the observer clears them after a disconnection).
  void RemoveSubject(const OEntryAddress& subject);
  OEntryAddress SubjectOf(const RCRegion* region) const;
  // Drops every entry and its reference, then has the mapping table release each entry's
  // region (one line per region the kernel refuses to detach). Returns StatusOk.
  OStatus ClearAll();

  uint32_t Count() const { return static_cast<uint32_t>(entries.size()); }
  // The entries, newest first (for inspection).
  const std::list<ODataEntry>& Entries() const { return entries; }

 private:
  std::list<ODataEntry> entries;
  std::list<ODataEntry>::iterator cursor;
};
