// One line about a command vector that another object shared with us: how many commands,
// and the frames and period of the first. The block lies in someone else's memory, so every
// size in its header is checked against the region before a record is read.
#pragma once

#include <string>

class RCRegion;

// "6 commands, 8 frames of 512 ms", or why the region is not a vector one can read.
std::string DescribeVector(const RCRegion* region);
