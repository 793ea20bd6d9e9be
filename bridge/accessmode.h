#pragma once
// The access mode of a session, as the "TDMA" list chooses it: who gets the
// device's data, whether only the oldest connection is served, and how often
// the access holder may change. It is kept as the code of the list's table
// (settingsmap.cpp), from which everything else follows; the settings file
// stores the list's index, never this code.

#include <cstdint>

#include "bridge/constants.h"

namespace quillan {

class TAccessMode {
public:
  enum class TKind {
    // "(None)": every admitted client gets the device's data.
    Everyone,
    // "Strictly 1" and "Strictly 1i": only the oldest connection is served.
    StrictlyOne,
    // "0.1 sec." ... "5.0 sec.": the holder alone gets the device's data, and
    // the holder changes at most once an interval.
    Timed,
    // "RDS": timed, and the interval after a chunk follows the encoder
    // command in it.
    Rds,
  };

  // "(None)".
  constexpr TAccessMode() = default;
  // The mode of a code of the list's table.
  static constexpr TAccessMode FromCode(int32_t Code) { return TAccessMode(Code); }

  constexpr TKind Kind() const {
    if (FCode == StrictlyOneSlot) return TKind::StrictlyOne;
    if (FCode == RdsSlot) return TKind::Rds;
    return FCode >= FirstTimedSlot ? TKind::Timed : TKind::Everyone;
  }
  constexpr bool StrictlyOne() const { return Kind() == TKind::StrictlyOne; }
  constexpr bool Rds() const { return Kind() == TKind::Rds; }
  // The device's data goes to every admitted client, not to the holder alone.
  constexpr bool ToEveryone() const { return FCode < FirstTimedSlot; }
  // The transmit timer's interval (ms): the timed modes' slot, RDS's interval
  // after a chunk with no encoder command, never under MinTxInterval.
  constexpr int IntervalMs() const { return FCode >= MinTxInterval ? FCode : MinTxInterval; }
  // The code, as the list's table keeps it.
  constexpr int32_t Code() const { return FCode; }

  constexpr bool operator==(const TAccessMode&) const = default;

private:
  constexpr explicit TAccessMode(int32_t Code) : FCode(Code) {}
  int32_t FCode = NoAccessModeSlot;
};

}  // namespace quillan
