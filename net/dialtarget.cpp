/*
 * Reads a Dial= value into targets and works out the wait between attempts on one. ParseDialList
 * walks the text entry by entry, splitting host from port, and refuses each bad, repeated or
 * surplus entry with a sentence in Problems instead of stopping. DialWaitMs is a pure function of
 * the failure count and a jitter factor.
 */
#include "net/dialtarget.h"

#include <algorithm>

#include "platform/endpoint.h"

namespace quillan {

namespace {

constexpr int FirstWaitMs = 1000;
constexpr int LongestWaitMs = 60000;

// Commas and line ends count as blanks too, so "a:1,b:2" and two lines both give two entries.
bool Blank(char C) { return C == ' ' || C == '\t' || C == ',' || C == '\r' || C == '\n'; }

}  // namespace

std::string DialTargetText(const TDialTarget& Target) { return HostAndPort(Target.Host, Target.Port); }

std::vector<TDialTarget> ParseDialList(std::string_view Text, std::vector<std::string>& Problems) {
  std::vector<TDialTarget> Targets;
  size_t At = 0;
  while (At < Text.size()) {
    while (At < Text.size() && Blank(Text[At])) ++At;
    if (At == Text.size()) break;
    size_t End = At;
    while (End < Text.size() && !Blank(Text[End])) ++End;
    const std::string Entry(Text.substr(At, End - At));
    At = End;
    const auto Refuse = [&](const std::string& Why) { Problems.push_back("Dial entry \"" + Entry + "\" " + Why); };
    std::string Host;
    std::string PortText;
    // "[::1]:5000" gives Host "::1" and PortText "5000"; the character right after the closing
    // bracket must be the colon.
    if (Entry.front() == '[') {
      const size_t Close = Entry.find(']');
      if (Close == std::string::npos) {
        Refuse("opens a bracket it does not close (write [::1]:5000)");
        continue;
      }
      Host = Entry.substr(1, Close - 1);
      if (Close + 1 >= Entry.size() || Entry[Close + 1] != ':') {
        Refuse("has no :PORT after its bracketed address");
        continue;
      }
      PortText = Entry.substr(Close + 2);
    } else {
      // The last colon splits the entry, so "host:5000" gives "host". A host still holding a colon
      // is an unbracketed IPv6 address.
      const size_t Colon = Entry.rfind(':');
      if (Colon == std::string::npos) {
        Refuse("has no port (write HOST:PORT)");
        continue;
      }
      Host = Entry.substr(0, Colon);
      PortText = Entry.substr(Colon + 1);
      if (Host.find(':') != std::string::npos) {
        Refuse("is an IPv6 address without brackets (write [ADDRESS]:PORT)");
        continue;
      }
    }
    if (Host.empty()) {
      Refuse("names no host");
      continue;
    }
    if (Host.find_first_of("[]/\\@") != std::string::npos || Host.size() > 253) {
      Refuse("names no host that can be looked up");
      continue;
    }
    // At most five digits are passed to stol, so it cannot throw. "99999" reads and then fails the
    // range check; "", "+5" or "5a" become -1.
    const bool Digits = !PortText.empty() && PortText.size() <= 5 &&
                        std::all_of(PortText.begin(), PortText.end(), [](char C) { return C >= '0' && C <= '9'; });
    const long Port = Digits ? std::stol(PortText) : -1;
    if (Port < 1 || Port > 65535) {
      Refuse(PortText.empty() ? "has no port (write HOST:PORT)"
                              : "has port " + PortText + ", which is no port to dial (1 to 65535)");
      continue;
    }
    const TDialTarget Target{Host, static_cast<uint16_t>(Port)};
    // Duplicates are checked before the limit, so a repeated entry beyond the limit is reported as
    // repeated.
    if (std::find(Targets.begin(), Targets.end(), Target) != Targets.end()) {
      Refuse("is named twice; it is dialled once");
      continue;
    }
    if (Targets.size() == MaxDialTargets) {
      Refuse("is beyond the first " + std::to_string(MaxDialTargets) + " entries and is not dialled");
      continue;
    }
    Targets.push_back(Target);
  }
  return Targets;
}

int DialWaitMs(int Failures, double Factor) {
  int64_t Wait = FirstWaitMs;
  // With Failures 3, the wait goes 1000, 2000, 4000. With Failures 7 it reaches 64000, is cut to
  // 60000, and the loop stops. Failures of 1 or less keep 1000.
  for (int I = 1; I < Failures && Wait < LongestWaitMs; ++I) Wait *= 2;
  Wait = std::min<int64_t>(Wait, LongestWaitMs);
  // Factor is clamped to 0.5..1.5, so a bad factor cannot scale the wait beyond half or one and a
  // half times.
  return static_cast<int>(static_cast<double>(Wait) * std::clamp(Factor, 0.5, 1.5));
}

}  // namespace quillan
