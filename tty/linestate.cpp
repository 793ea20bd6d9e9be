/*
 * Translates between the termios2 fields that carry a serial line's settings and TLineState, in
 * both directions. LineStateOf reads rate, stop bits and flow control out of the flags.
 * WithLineState writes the chosen fields back and leaves the rest untouched, so a caller reads the
 * flags, edits them and sets them again. Both match a bit rate with its B constant through
 * RateCodes.
 */
#include "tty/linestate.h"

#include <asm/termbits.h>

namespace quillan {

namespace {

struct TRateCode {
  uint32_t Rate;
  uint32_t Code;
};
// Each known rate with its B constant; a rate not listed here travels as BOTHER, with the number
// in the speed fields.
constexpr TRateCode RateCodes[] = {
    {0, B0},           {50, B50},         {75, B75},         {110, B110},       {134, B134},
    {150, B150},       {200, B200},       {300, B300},       {600, B600},       {1200, B1200},
    {1800, B1800},     {2400, B2400},     {4800, B4800},     {9600, B9600},     {19200, B19200},
    {38400, B38400},   {57600, B57600},   {115200, B115200}, {230400, B230400}, {460800, B460800},
    {500000, B500000}, {576000, B576000}, {921600, B921600}, {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
    {3500000, B3500000}, {4000000, B4000000},
};

}  // namespace

TLineState LineStateOf(const TTermFlags& Flags) {
  TLineState State;
  // A B constant found in the table wins over OutputSpeed, so B9600 gives 9600; BOTHER or an
  // unlisted code keeps the speed field.
  const uint32_t Code = Flags.ControlFlags & CBAUD;
  State.Rate = Flags.OutputSpeed;
  if (Code != BOTHER) {
    for (const TRateCode& R : RateCodes)
      if (R.Code == Code) State.Rate = R.Rate;
  }
  State.StopSize = (Flags.ControlFlags & CSTOPB) ? 2 : 1;
  // RTS/CTS wins when both it and IXON are set.
  if (Flags.ControlFlags & CRTSCTS) {
    State.Flow = 3;
  } else if (Flags.InputFlags & IXON) {
    State.Flow = 2;
  } else {
    State.Flow = 1;
  }
  return State;
}

TTermFlags WithLineState(TTermFlags Flags, const TLineState& State, unsigned Fields) {
  if (Fields & LineRate) {
    uint32_t Code = BOTHER;
    for (const TRateCode& R : RateCodes)
      if (R.Rate == State.Rate) Code = R.Code;
    // The input-speed field (CBAUD << IBSHIFT) is cleared too, so input follows output. A rate of
    // 14400, not in the table, becomes BOTHER with 14400 in both speeds.
    Flags.ControlFlags = (Flags.ControlFlags & ~uint32_t(CBAUD | (CBAUD << IBSHIFT))) | Code;
    Flags.OutputSpeed = State.Rate;
    Flags.InputSpeed = State.Rate;
  }
  if (Fields & LineStopSize) {
    Flags.ControlFlags &= ~uint32_t(CSTOPB);
    if (State.StopSize != 1) Flags.ControlFlags |= CSTOPB;
  }
  if (Fields & LineFlow) {
    Flags.ControlFlags &= ~uint32_t(CRTSCTS);
    Flags.InputFlags &= ~uint32_t(IXON | IXOFF);
    if (State.Flow == 3) Flags.ControlFlags |= CRTSCTS;
    if (State.Flow == 2) Flags.InputFlags |= IXON | IXOFF;
  }
  return Flags;
}

}  // namespace quillan
