// Any bytes as a ban or VIP list: the lines kept are non-empty, at most 15
// characters, free of line ends and of Ctrl-Z, and matching never fails.

#include <cstdint>
#include <string_view>

#include "bridge/patterns.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  const std::string_view Bytes(reinterpret_cast<const char*>(Data), Size);
  for (bool Complete : {true, false}) {
    const auto Lines = ListFileLines(Bytes, Complete);
    for (const std::string& Line : Lines) {
      if (Line.empty() || Line.size() > MaxListLine) __builtin_trap();
      if (Line.find_first_of("\r\n\x1a") != std::string::npos) __builtin_trap();
    }
    const bool Any = InList(Lines, "127.0.0.1");
    // A list holding "*" matches every address.
    auto WithStar = Lines;
    WithStar.push_back("*");
    if (!InList(WithStar, Bytes.substr(0, 20))) __builtin_trap();
    (void)Any;
  }
  return 0;
}
