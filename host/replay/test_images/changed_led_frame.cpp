// The blinker's LED frames with one frame changed: LED 1's fourth frame is on. A replay of
// the blinker's recording with this build must name that frame's place in the region.
#include "app/lamp_pulser.h"

const int32_t ledPattern[kLedCount][kLedFrames] = {
    {1, 1, 0, 1, 1, 1, 0, 0}, {0, 1, 1, 0, 0, 1, 1, 0}, {1, 0, 0, 0, 1, 1, 1, 0},
    {0, 1, 0, 1, 0, 1, 1, 0}, {0, 0, 1, 1, 1, 0, 1, 0}, {1, 0, 1, 0, 1, 0, 1, 0},
};
