// Any bytes as a Dial= value: every target taken has a host without blanks
// or brackets and a port from 1 to 65535, no target twice, at most
// MaxDialTargets; its text reads back as the same target; every entry left
// out is said.

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "net/dialtarget.h"

using namespace quillan;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  const std::string_view Text(reinterpret_cast<const char*>(Data), Size);
  std::vector<std::string> Problems;
  const std::vector<TDialTarget> Targets = ParseDialList(Text, Problems);
  if (Targets.size() > MaxDialTargets) __builtin_trap();
  for (size_t I = 0; I < Targets.size(); ++I) {
    const TDialTarget& Target = Targets[I];
    if (Target.Port == 0 || Target.Host.empty()) __builtin_trap();
    if (Target.Host.find_first_of(" \t,[]\r\n") != std::string::npos) __builtin_trap();
    if (std::find(Targets.begin(), Targets.begin() + static_cast<long>(I), Target) != Targets.begin() + static_cast<long>(I))
      __builtin_trap();
    std::vector<std::string> Again;
    const std::vector<TDialTarget> Read = ParseDialList(DialTargetText(Target), Again);
    if (Read.size() != 1 || !(Read[0] == Target) || !Again.empty()) __builtin_trap();
  }
  for (const std::string& Problem : Problems)
    if (Problem.rfind("Dial entry \"", 0) != 0) __builtin_trap();
  (void)DialWaitMs(static_cast<int>(Size), 1.0);
  return 0;
}
