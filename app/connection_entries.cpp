/*
 * Each entry looks up the subject or observer in lampPulser anew and skips the handler while the
 * pointer is null, as it is until OnInitialize has run; the message is still ended.
 */
#include "app/connection_entries.h"

#include "app/lamp_pulser.h"
#include "comm/notify_record.h"
#include "comm/observer.h"
#include "comm/subject.h"
#include "runtime/kernel.h"
#include "runtime/wire.h"

void SubjectControlEntry(const void* message) {
  OSubject* subject = lampPulser.blinkSubject[0];
  if (subject != nullptr) {
    subject->ControlHandler(message, StatusOk);
    // Word 2 is the sending observer's OID: our own means a same-object call.
    if (ReadWord(message, 2) == subject->ReadyEntry().oid) return;
  }
  ExitEntry();
}

void SubjectReadyEntry(const void* message) {
  if (OSubject* subject = lampPulser.blinkSubject[0]; subject != nullptr) {
    subject->ReadyHandler(message);
  }
  {
    // Built from the message itself, not from ReadyHandler's outcome, so OnReady runs even when
    // the subject rejects the signal or does not exist yet.
    OReadyNotice notice(0, OEntryAddress{ReadWord(message, 2), ReadSignedWord(message, 3)},
                        ReadSignedWord(message, 1));
    lampPulser.OnReady(notice);
  }
  ExitEntry();
}

void ObserverConnectEntry(const void* message) {
  if (OObserver* observer = lampPulser.dummyObserver[0]; observer != nullptr) {
    observer->ConnectHandler(message, StatusOk);
  }
  ExitEntry();
}

void ObserverNotifyEntry(const void* message) {
  if (OObserver* observer = lampPulser.dummyObserver[0]; observer != nullptr) {
    ONotifyRecord record;
    observer->NotifyHandler(message, record);
  }
  ExitEntry();
}
