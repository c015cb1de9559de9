/*
 * Accepts a request by comparing its Host, and its Origin if present, with this server's own
 * loopback names and port.
 */
#include "host/view/local_origin.h"

#include <string>

namespace zemra::view {
namespace {

// The whole text must match: for port 8080, "localhost:8080" passes and "localhost:80" does not.
bool OwnAuthority(std::string_view authority, uint16_t port) {
  const std::string suffix = ":" + std::to_string(port);
  return authority == "127.0.0.1" + suffix || authority == "localhost" + suffix;
}

}  // namespace

bool FromOwnPage(std::optional<std::string_view> host, std::optional<std::string_view> origin,
                 uint16_t port) {
  if (!host || !OwnAuthority(*host, port)) return false;
  if (!origin) return true;
  constexpr std::string_view kScheme = "http://";
  // An Origin has no path, so all that follows the scheme must be the authority.
  return origin->starts_with(kScheme) && OwnAuthority(origin->substr(kScheme.size()), port);
}

}  // namespace zemra::view
