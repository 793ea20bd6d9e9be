// Any bytes as a ban or VIP list: the lines kept are non-empty, at most
// MaxListLine characters, free of line ends and of Ctrl-Z, and matching
// (text patterns, IPv6 addresses, prefixes of both families) never fails.

#include <cstdint>
#include <string_view>

#include "bridge/patterns.h"

using namespace quillan;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  const std::string_view Bytes(reinterpret_cast<const char*>(Data), Size);
  for (bool Complete : {true, false}) {
    const auto Lines = ListFileLines(Bytes, Complete);
    for (const std::string& Line : Lines) {
      if (Line.empty() || Line.size() > MaxListLine) __builtin_trap();
      // A long line is never a pattern of IPv4 text: it means nothing to an
      // IPv4 address unless it is an address prefix.
      if (Line.size() > MaxTextListLine && EntryMatches(Line, "127.0.0.5") &&
          Line.substr(0, Line.find('*')).find_first_of(":/") == std::string::npos)
        __builtin_trap();
      if (Line.find_first_of("\r\n\x1a") != std::string::npos) __builtin_trap();
    }
    const bool Any = InList(Lines, "127.0.0.1");
    // The load-time check reads every kept line without failing.
    for (const std::string& Line : Lines) (void)UnmatchableReason(Line);
    // Lines of the old text form keep their meaning for an IPv4 address.
    for (const std::string& Line : Lines)
      if (Line.find_first_of(":/") == std::string::npos &&
          EntryMatches(Line, "127.0.0.1") != PatternMatches(Line, "127.0.0.1"))
        __builtin_trap();
    (void)ListMatches(Lines, "::1");
    (void)ListMatches(Lines, "2001:db8::1");
    // A list holding "*" matches every address.
    auto WithStar = Lines;
    WithStar.push_back("*");
    if (!InList(WithStar, Bytes.substr(0, 20))) __builtin_trap();
    if (!ListMatches(WithStar, Bytes.substr(0, 45))) __builtin_trap();
    (void)Any;
  }
  return 0;
}
