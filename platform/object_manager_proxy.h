// OObjectManagerProxy: finds "OObjectManager" by name. No requests go to it.
#pragma once

#include "platform/system_object_proxy.h"
#include "runtime/entry_address.h"

class OObjectManagerProxy : public OSystemObjectProxy {
 public:
  // StatusOk with the OID and selector 4 stored, or StatusNoSystemObject with both -1.
  OStatus Resolve() override;

  const OEntryAddress& Target() const { return target; }

 private:
  OEntryAddress target;
};
