#pragma once
// The line settings a pseudo-terminal carries, in RFC 2217's terms, and the
// terminal flags that hold them. A pseudo-terminal keeps its speed, CSTOPB,
// CRTSCTS and IXON/IXOFF; the kernel sets CS8 and clears PARENB at every
// change, so data bits and parity are not among them.

#include <cstdint>

namespace quillan {

struct TLineState {
  uint32_t Rate = 0;     // bits per second; 0: hang up (B0)
  uint8_t StopSize = 1;  // SET-STOPSIZE: 1 one, 2 two
  uint8_t Flow = 1;      // SET-CONTROL: 1 none, 2 XON/XOFF, 3 RTS/CTS
  bool operator==(const TLineState&) const = default;
};

// The fields of a termios2 that hold a line state (the structure itself
// stays in the one file that talks to the kernel).
struct TTermFlags {
  uint32_t ControlFlags = 0;  // c_cflag
  uint32_t InputFlags = 0;    // c_iflag
  uint32_t OutputSpeed = 0;   // c_ospeed
  uint32_t InputSpeed = 0;    // c_ispeed
};

TLineState LineStateOf(const TTermFlags& Flags);

// Which fields of a state to put into the flags.
enum TLineField : unsigned { LineRate = 1, LineStopSize = 2, LineFlow = 4, LineAll = 7 };

// Flags with the chosen fields of State in them, the rest as they were. A
// rate with a B constant is written as that constant, any other as BOTHER
// with the rate in both speeds.
TTermFlags WithLineState(TTermFlags Flags, const TLineState& State, unsigned Fields);

}  // namespace quillan
