// The blinker's LED frames, in a file of their own so that a test build can play others.
#include "app/lamp_pulser.h"

const int32_t ledPattern[kLedCount][kLedFrames] = {
    {1, 1, 0, 0, 1, 1, 0, 0}, {0, 1, 1, 0, 0, 1, 1, 0}, {1, 0, 0, 0, 1, 1, 1, 0},
    {0, 1, 0, 1, 0, 1, 1, 0}, {0, 0, 1, 1, 1, 0, 1, 0}, {1, 0, 1, 0, 1, 0, 1, 0},
};
