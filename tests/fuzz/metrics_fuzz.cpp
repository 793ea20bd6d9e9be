// Any bytes as a request to the metrics page, as far as the program reads
// them itself: the request head that decides whether the connection stays
// open, read at any point of its arrival, and the Accept header that chooses
// the page's format.

#include <cstdint>
#include <string>
#include <string_view>

#include "metrics/exposition.h"
#include "metrics/requesthead.h"

using namespace quillan;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  const std::string_view Bytes(reinterpret_cast<const char*>(Data), Size);
  const TRequestHead Whole = ReadRequestHead(Bytes);
  if (Whole.Complete != (Whole.Length > 0) || Whole.Length > Size) __builtin_trap();
  if (Whole.ConnectionClose && KeepsConnectionOpen(Whole)) __builtin_trap();
  // Read as it arrives: once complete, the head reads the same whatever
  // follows it; before that, it is never complete.
  for (size_t Cut = 0; Cut <= Size; Cut += 1 + Size / 64) {
    const TRequestHead Part = ReadRequestHead(Bytes.substr(0, Cut));
    if (Part.Complete && (!Whole.Complete || Part.Length != Whole.Length || Part.Http10 != Whole.Http10 ||
                          Part.ConnectionClose != Whole.ConnectionClose ||
                          Part.ConnectionKeepAlive != Whole.ConnectionKeepAlive))
      __builtin_trap();
    if (!Part.Complete && Whole.Complete && Cut >= Whole.Length) __builtin_trap();
  }
  // The bytes as an Accept header's value, and the header of a request.
  (void)NegotiateExposition(std::string(Bytes));
  const size_t Accept = Bytes.find("Accept:");
  if (Accept != std::string_view::npos) {
    const std::string_view Value = Bytes.substr(Accept + 7, Bytes.find('\n', Accept) - Accept - 7);
    (void)ExpositionContentType(NegotiateExposition(std::string(Value)));
  }
  return 0;
}
