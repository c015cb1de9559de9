// A test image whose static constructor never returns: it never reaches start-up.
#include "runtime/entry_rows.h"

namespace {

struct Spinner {
  Spinner() {
    for (volatile bool spinning = true; spinning;) {
    }
  }
} spinner;

}  // namespace
