#pragma once
// The targets of Dial= in [General] as plain values: the list's text read
// into targets, and the growing wait between attempts on one.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quillan {

struct TDialTarget {
  std::string Host;  // a name, a dotted IPv4 address or an IPv6 address (without brackets)
  uint16_t Port = 0;
  bool operator==(const TDialTarget&) const = default;
};

// "host:port", "[v6]:port".
std::string DialTargetText(const TDialTarget& Target);

// Reads a Dial= value: entries "HOST:PORT" (an IPv6 address in brackets,
// "[::1]:5000") separated by blanks (spaces, tabs, commas). An entry that
// cannot be read (no port, port 0 or above 65535, an empty host, a bracket
// left open) is left out, with a sentence in Problems; so is an entry named
// twice, and every entry beyond MaxDialTargets.
inline constexpr size_t MaxDialTargets = 32;
std::vector<TDialTarget> ParseDialList(std::string_view Text, std::vector<std::string>& Problems);

// The wait before the next attempt after Failures failures in a row (at
// least 1): 1000 ms doubled per failure, at most 60000, times Jitter (the
// caller draws it from 0.8 to 1.2).
int DialWaitMs(int Failures, double Jitter);

}  // namespace quillan
