#pragma once
// Transmit pacing for RDS encoders. An encoder needs time to act on a command
// before the next client may talk to it: long for the texts it puts on air
// (programme service name, radio text), shorter for group and switching
// commands. The command kind is read from markers in the chunk written.

#include <string_view>

namespace quillan {

constexpr int RdsLongInterval = 750;
constexpr int RdsShortInterval = 400;

// The transmit interval after Chunk: RdsLongInterval when it holds one of the
// markers "PS=", "TPS=", "DPS=", "DPS1=", "DPS2=", "TEXT=", else
// RdsShortInterval when it holds one of "G=", "H=", "*ALL", "*DPS", "*EON",
// "*MSG", else Default. ASCII letters match in either case; the markers may
// stand anywhere in the chunk.
int RdsInterval(std::string_view Chunk, int Default);

}  // namespace quillan
