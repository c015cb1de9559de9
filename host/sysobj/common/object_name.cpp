/*
 * Names an object for output, taking the host services' answer when there is a non-empty one and
 * otherwise formatting the OID itself.
 */
#include "host/sysobj/common/object_name.h"

#include <sstream>

#include "host/link/host_services.h"
#include "runtime/entry_address.h"

namespace zemra::sysobj {

std::string ObjectNameOf(OID oid) {
  const ZemraHostServices* services = HostServices();
  char name[128] = {};
  if (services != nullptr && services->ObjectName != nullptr &&
      services->ObjectName(oid, name, sizeof name) == 0 && name[0] != '\0') {
    return name;
  }
  std::ostringstream out;
  out << PointerForm{oid};
  return out.str();
}

}  // namespace zemra::sysobj
