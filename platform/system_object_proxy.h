// OSystemObjectProxy: the client side of one system object. A proxy finds its system object
// by name on first use (Resolve) and keeps what it found; a failed lookup leaves -1 behind, so
// the next request looks again. Requests are synchronous Calls whose replies are preset, so
// that a reply that leaves its status unwritten reads StatusUndefined.
#pragma once

#include "runtime/status.h"

class OSystemObjectProxy {
 public:
  virtual ~OSystemObjectProxy() = default;
  // Looks the system object up by its name and stores what it finds in the proxy.
  virtual OStatus Resolve() = 0;
};

// The largest text a 128-byte name or locator field holds with its terminator.
inline constexpr uint32_t kNameFieldBytes = 128;
