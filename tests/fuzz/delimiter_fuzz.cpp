// Any bytes as a Delimiter= value, then as a gathered buffer: a value taken
// is at most MaxDelimiterBytes and reads back from its own text; a refused
// one says why; a cut never goes past the buffer, ends right after the
// delimiter or at the limit, and cutting a buffer piece by piece loses and
// adds no byte.

#include <cstdint>
#include <string>
#include <string_view>

#include "bridge/delimiter.h"

using namespace quillan;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  const std::string_view Bytes(reinterpret_cast<const char*>(Data), Size);
  const size_t Split = Size > 0 ? Data[0] % 24 : 0;
  const std::string_view Text = Bytes.substr(Size > 0 ? 1 : 0, Split);
  std::string Delimiter, Problem;
  if (ParseDelimiter(Text, Delimiter, Problem)) {
    if (Delimiter.size() > MaxDelimiterBytes || !Problem.empty()) __builtin_trap();
    std::string Again, AgainProblem;
    if (!ParseDelimiter(DelimiterText(Delimiter), Again, AgainProblem) || Again != Delimiter) __builtin_trap();
  } else if (Problem.empty() || !Delimiter.empty()) {
    __builtin_trap();
  }
  if (Delimiter.empty()) Delimiter = "\r\n";
  const std::string_view Buffer = Bytes.substr(std::min(Size, 1 + Split));
  const size_t Limit = Size > 1 ? Data[Size - 1] % 64 : 0;
  std::string Rejoined;
  size_t From = 0;
  for (std::string_view Rest = Buffer;;) {
    const size_t Cut = DelimitedCut(Rest, From, Delimiter, Limit);
    if (Cut == 0) {
      Rejoined += Rest;
      break;
    }
    if (Cut > Rest.size()) __builtin_trap();
    const bool AtDelimiter = Rest.substr(0, Cut).ends_with(Delimiter);
    if (!AtDelimiter && Cut != Limit) __builtin_trap();
    if (Limit > 0 && Cut > Limit) __builtin_trap();
    Rejoined += Rest.substr(0, Cut);
    Rest.remove_prefix(Cut);
    From = 0;
  }
  if (Rejoined != Buffer) __builtin_trap();
  return 0;
}
