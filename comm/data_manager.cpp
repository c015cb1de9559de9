/*
 * Keeps received regions newest first and hands them back through one cursor that successive
 * ExtractReleased calls share. A walk starts with Rewind and ends when an entry with a null region
 * comes back; an entry added meanwhile goes to the front, which the cursor has passed, and waits
 * for the next Rewind.
 */
#include "comm/data_manager.h"

#include <iostream>
#include <vector>

#include "shm/rc_region.h"
#include "shm/region_mapping_table.h"

void DataManager::Add(const OEntryAddress& subject, RCRegion* region, uint32_t subjectRegion) {
  entries.push_front({subject, region, subjectRegion});
}

ODataEntry DataManager::ExtractReleased(const OEntryAddress& subject) {
  for (; cursor != entries.end(); ++cursor) {
    if (!(cursor->subject == subject) || cursor->region->ReferenceCount() != 1) continue;
    ODataEntry found = *cursor;
    // erase returns the following entry, which keeps the cursor valid for the next call.
    cursor = entries.erase(cursor);
    return found;
  }
  return ODataEntry{};
}

void DataManager::RemoveSubject(const OEntryAddress& subject) {
  for (auto it = entries.begin(); it != entries.end();) {
    if (it->subject == subject) {
      it->region->DropRef();
      it = entries.erase(it);
    } else {
      ++it;
    }
  }
  // The cursor may have pointed at an erased entry, so the next walk needs a Rewind.
  cursor = entries.end();
}

OEntryAddress DataManager::SubjectOf(const RCRegion* region) const {
  for (const ODataEntry& entry : entries)
    if (entry.region == region) return entry.subject;
  return OEntryAddress{};
}

OStatus DataManager::ClearAll() {
  if (entries.empty()) return StatusOk;
  // References first: the table keeps any region that a live RCRegion still describes.
  std::vector<ORegionHandle> handles;
  handles.reserve(entries.size());
  for (const ODataEntry& entry : entries) {
    // The handle is read before DropRef, which may free the region.
    handles.push_back(entry.region->Handle());
    entry.region->DropRef();
  }
  entries.clear();
  cursor = entries.end();
  SHManager table;
  for (ORegionHandle handle : handles)
    if (table.ReleaseMapping(handle) != StatusOk)
      std::cout << "ERROR !! OSubject::DataManager::ClearAll()" << std::endl;
  return StatusOk;
}
