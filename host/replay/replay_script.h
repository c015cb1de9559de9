// What a recording holds for one object, sorted into the order a replay needs: the messages
// delivered to it (in delivery order), the answers to its operations (in the order they were
// given), and what it sent: its messages (in the order it sent them) and its replies. Read
// from the replay channels of a recording (host/record/replay_records.h) and the object names
// of its object-state channel.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "host/base/result.h"
#include "host/record/replay_records.h"
#include "runtime/types.h"

namespace zemra::replay {

struct ReplayScript {
  OID oid = 0;
  std::string name;
  std::map<OID, std::string> names;  // every object of the run, by its OID
  std::vector<record::ReplayMessage> inputs;
  std::vector<record::ReplayOperation> operations;
  std::vector<record::ReplayMessage> sent;
  std::vector<record::ReplayReply> replies;
  bool unloaded = false;  // the recording shows the object unloaded (its EndImage answered)
  // The regions each object of the run mapped, by (object, handle): the kernel records every
  // word of a message that could name a region, and only those its receiver mapped were
  // handed over.
  std::set<std::pair<OID, ORegionHandle>> mapped;

  std::string NameOf(OID oid) const;
};

// The script of `object` (its name as the run named it) in the recording at `path`, or one
// line: the file cannot be read, it has no replay channels, or no object of that name ran.
Result<ReplayScript> LoadReplayScript(const std::string& path, const std::string& object);

}  // namespace zemra::replay
