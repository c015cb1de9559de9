// The head LEDs' pattern as the blinker must play it: a row per LED (l1 to l6), a column per
// frame (0 to 7, 512 ms each), 1 for on. The one definition for every test that watches the
// blinker, written apart from the image's own table (led_pattern.cpp) so that the tests compare
// what the image plays with this, not with itself.
#pragma once

#include <cstdint>

namespace zemra::blinker_testing {

inline constexpr int32_t kPattern[6][8] = {
    {1, 1, 0, 0, 1, 1, 0, 0}, {0, 1, 1, 0, 0, 1, 1, 0}, {1, 0, 0, 0, 1, 1, 1, 0},
    {0, 1, 0, 1, 0, 1, 1, 0}, {0, 0, 1, 1, 1, 0, 1, 0}, {1, 0, 1, 0, 1, 0, 1, 0},
};

}  // namespace zemra::blinker_testing
