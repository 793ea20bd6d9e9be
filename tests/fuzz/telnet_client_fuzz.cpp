// Any bytes from a server, read by the Telnet layer in the client's role with
// quillan-tty's line follower behind it, split into reads where the input
// says: nothing crashes, a kept subnegotiation stays within its bound, the
// terminal only ever gets a state a pseudo-terminal can hold, and the
// client's own data still goes out escaped afterwards.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "bridge/telnetlayer.h"
#include "tty/linefollower.h"

using namespace quillan;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  TLineState Terminal{38400, 1, 1};
  auto Follower = std::make_unique<TLineFollower>(
      TFixedLine{7, 3, true, false}, [&] { return Terminal; },
      [&](const TLineState& State, unsigned Fields) {
        if (Fields == 0 || Fields > LineAll) __builtin_trap();
        if (State.StopSize != 1 && State.StopSize != 2) __builtin_trap();
        if (State.Flow < 1 || State.Flow > 3) __builtin_trap();
        Terminal = State;
      },
      [](const std::string&) {});
  TLineFollower& Line = *Follower;
  TTelnetLayer Layer(std::move(Follower), 4096);
  std::string Plain, Reply;
  (void)Layer.FromWire({}, Plain, Reply);
  // The first byte of every chunk gives the length of the read that follows.
  size_t At = 0;
  while (At < Size) {
    const size_t Length = std::min<size_t>(Data[At] % 64 + 1, Size - At - 1);
    ++At;
    const std::string_view Read(reinterpret_cast<const char*>(Data + At), Length);
    At += Length;
    if (!Layer.FromWire(Read, Plain, Reply)) __builtin_trap();
    if (Read.size() % 7 == 3) {
      std::string Wire;
      Line.TerminalChanged(TLineState{uint32_t(Read.size()) * 1200, 2, 3}, Wire);
    }
  }
  std::string Wire;
  if (!Layer.Suspended() && (!Layer.ToWire("\xFF" "a", Wire) || Wire != "\xFF\xFF" "a")) __builtin_trap();
  return 0;
}
