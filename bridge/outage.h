#pragma once
// A device lost under a running session: since when it is away, what the
// clients lost while it was, and, once it is back (or the session stopped),
// how long it lasted. The window, the tray and the journal tell it in the
// words OutageText gives.

#include <cstdint>
#include <string>

namespace quillan {

struct TDeviceOutage {
  std::string Device;      // the list item, "COM1"
  bool Away = false;       // lost now; the start attempts open it again
  std::string From;        // when it went, as "Since:" writes times
  std::string Until;       // when it ended; empty while away
  int64_t FromMs = 0;      // steady clock
  int64_t DurationMs = 0;  // once ended
  int64_t LostBytes = 0;   // client bytes that never reached the device meanwhile
  // Loss totals (every reason) when it went; LostBytes counts from there.
  int64_t LostBefore = 0;
  bool Happened() const { return !From.empty(); }
};

// "38 s", "4 min 2 s", "2 h 5 min": a duration for people, rounded down.
std::string DurationText(int64_t Ms);

// While away: "COM1 away since 12/18/26 0:31:02, 11 bytes lost meanwhile".
// Ended: "COM1 was away from 12/18/26 0:31:02 to 12/18/26 0:31:40 (38 s),
// 11 bytes lost meanwhile". Empty when none happened.
std::string OutageText(const TDeviceOutage& Outage);

}  // namespace quillan
