/*
 * Turns an outage record into the words people read: DurationText gives a duration rounded down to
 * whole seconds in at most two units, and OutageText builds the away or ended sentence around it.
 */
#include "bridge/outage.h"

namespace quillan {

// Texts are appended piece by piece: a literal + a temporary string draws a
// false -Wrestrict from g++ 12 at -O3.
std::string DurationText(int64_t Ms) {
  // Negative durations count as 0 s. 242000 ms is 242 s, shown as 4 min 2 s, while 3930 s drops
  // its seconds and shows 1 h 5 min.
  const int64_t Seconds = Ms < 0 ? 0 : Ms / 1000;
  const auto Part = [](std::string& Text, int64_t Value, const char* Unit) {
    if (!Text.empty()) Text += ' ';
    Text += std::to_string(Value);
    Text += Unit;
  };
  std::string Text;
  if (Seconds < 60) {
    Part(Text, Seconds, " s");
  } else if (Seconds < 3600) {
    Part(Text, Seconds / 60, " min");
    if (Seconds % 60) Part(Text, Seconds % 60, " s");
  } else {
    Part(Text, Seconds / 3600, " h");
    if (Seconds % 3600 / 60) Part(Text, Seconds % 3600 / 60, " min");
  }
  return Text;
}

std::string OutageText(const TDeviceOutage& Outage) {
  if (!Outage.Happened()) return {};
  std::string Lost = std::to_string(Outage.LostBytes);
  Lost += Outage.LostBytes == 1 ? " byte lost meanwhile" : " bytes lost meanwhile";
  if (Outage.Away) return Outage.Device + " away since " + Outage.From + ", " + Lost;
  return Outage.Device + " was away from " + Outage.From + " to " + Outage.Until + " (" +
         DurationText(Outage.DurationMs) + "), " + Lost;
}

}  // namespace quillan
