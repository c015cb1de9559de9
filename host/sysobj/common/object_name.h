// The name by which system objects speak of another object in their lines: the kernel's name
// of it, else its OID in pointer form ("0x106"), as under the test kit, where no host services
// answer.
#pragma once

#include <string>

#include "runtime/types.h"

namespace zemra::sysobj {

std::string ObjectNameOf(OID oid);

}  // namespace zemra::sysobj
