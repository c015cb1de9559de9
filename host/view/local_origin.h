// Whether a request that changes the run comes from the dashboard itself: its Host names this
// server by the loopback address or by localhost (a page of another site that a DNS answer
// pointed at 127.0.0.1 says its own name), and its Origin, when it has one, is the dashboard's.
// A browser always sends Origin with a POST from a page, so another site's form or script is
// refused; a tool such as curl sends none and is let through.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace zemra::view {

// host and origin as the request's headers give them (nullopt: no such header).
bool FromOwnPage(std::optional<std::string_view> host, std::optional<std::string_view> origin,
                 uint16_t port);

}  // namespace zemra::view
