#include "bridge/outage.h"

std::string DurationText(int64_t Ms) {
  const int64_t Seconds = Ms < 0 ? 0 : Ms / 1000;
  if (Seconds < 60) return std::to_string(Seconds) + " s";
  if (Seconds < 3600) {
    std::string Text = std::to_string(Seconds / 60) + " min";
    if (Seconds % 60) Text += " " + std::to_string(Seconds % 60) + " s";
    return Text;
  }
  std::string Text = std::to_string(Seconds / 3600) + " h";
  if (Seconds % 3600 / 60) Text += " " + std::to_string(Seconds % 3600 / 60) + " min";
  return Text;
}

std::string OutageText(const TDeviceOutage& Outage) {
  if (!Outage.Happened()) return {};
  const std::string Lost =
      std::to_string(Outage.LostBytes) + (Outage.LostBytes == 1 ? " byte" : " bytes") + " lost meanwhile";
  if (Outage.Away) return Outage.Device + " away since " + Outage.From + ", " + Lost;
  return Outage.Device + " was away from " + Outage.From + " to " + Outage.Until + " (" +
         DurationText(Outage.DurationMs) + "), " + Lost;
}
