// A test image that is loaded before the blinker and claims the blinker's subject name: when
// it is initialised it registers its own entry 4 under that name and says what the service
// manager answered. Entry 4 (a subject's control entry) and entry 5 (a ready entry) say every
// message that reaches them: one would mean that an observer was joined to this image.
#include <iostream>

#include "host/sysobj/config/connection_file.h"
#include "runtime/entry_rows.h"
#include "runtime/object.h"
#include "runtime/wire.h"

namespace {

class NameSquatter : public OObject {
 public:
  OStatus OnInitialize(const OLifecycleEvent&) override {
    const OStatus status = RegisterServiceEntry({myOID, 4}, zemra::config::kBlinkerSubjectService);
    std::cout << "registered " << zemra::config::kBlinkerSubjectService << ": status " << status
              << std::endl;
    return StatusOk;
  }
};

NameSquatter nameSquatter;

void SayMessage(const void* message) {
  std::cout << "a message of type " << ReadWord(message, 0) << " reached the squatter" << std::endl;
}

const OEntryTableFill fillEntryTable{
    EntryRows(LifecycleRows<nameSquatter>(),
              {{4, &MessageEntry<&SayMessage>}, {5, &MessageEntry<&SayMessage>}})};

}  // namespace
