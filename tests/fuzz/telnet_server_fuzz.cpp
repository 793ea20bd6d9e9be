// Any bytes from a client of the RFC 2217 port, split into reads in any way:
// the server side's Telnet layer never fails on them, keeps its bounds, and
// takes the same data, makes the same calls on the line's owner and answers
// the same bytes however the stream is split, since every state carries over
// from one read to the next.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "bridge/telnetlayer.h"

using namespace quillan;

namespace {

constexpr size_t HeldLimit = 4096;

// The line's owner: every call written down, answers that depend on the
// requests only. Queue is the client's data handed on and not yet at the
// device; a purge of the data to transmit empties it.
struct TRecordingControl : TComPortControl {
  std::string& Calls;
  std::string& Queue;
  TRecordingControl(std::string& Into, std::string& Queued) : Calls(Into), Queue(Queued) {}
  uint32_t Baudrate(uint32_t Requested) override { return Note('B', Requested, 9600); }
  uint8_t DataSize(uint8_t Requested) override { return uint8_t(Note('D', Requested, 8)); }
  uint8_t Parity(uint8_t Requested) override { return uint8_t(Note('P', Requested, 1)); }
  uint8_t StopSize(uint8_t Requested) override { return uint8_t(Note('S', Requested, 1)); }
  uint8_t Control(uint8_t Requested) override { return uint8_t(Note('C', Requested, 1)); }
  uint8_t ModemLines() override { return 0x30; }
  void Purge(bool Received, bool Transmit) override {
    Calls += std::string("U") + char('0' + Received) + char('0' + Transmit);
    if (Transmit) Queue.clear();
  }
  void ComPortStarted() override { Calls += 'O'; }
  uint32_t Note(char What, uint32_t Requested, uint32_t InForce) {
    Calls += What + std::to_string(Requested) + ';';
    return Requested ? Requested : InForce;
  }
};

struct TOutcome {
  std::string Plain, Reply, Calls, Wire, Failure;
  bool Ended = false;
  bool operator==(const TOutcome&) const = default;
};

// Feeds Input in reads of the sizes Step gives; after the reads, data goes
// out through the layer and the modem lines change.
template <typename TStep>
TOutcome Run(std::string_view Input, TStep Step) {
  TOutcome Out;
  TTelnetLayer Layer(std::make_unique<TRecordingControl>(Out.Calls, Out.Plain), "Quillan fuzz", HeldLimit);
  // As the server accepts the connection.
  if (!Layer.FromWire({}, Out.Plain, Out.Reply)) __builtin_trap();
  size_t At = 0;
  for (size_t Read = 0; At < Input.size(); ++Read) {
    const size_t Size = std::min(Input.size() - At, Step(Read));
    // The read's data is handed on after the read, as the server does.
    std::string Plain;
    const bool Open = Layer.FromWire(Input.substr(At, Size), Plain, Out.Reply);
    Out.Plain += Plain;
    if (!Open) {
      Out.Ended = true;
      break;
    }
    At += Size;
    if (Layer.HeldBytes() > HeldLimit) __builtin_trap();
  }
  if (!Out.Ended) {
    static const char Data[] = "out \xff\xff\r\n\0 data";
    Out.Ended = !Layer.ToWire(std::string_view(Data, sizeof Data - 1), Out.Wire);
    Out.Reply += Layer.ModemLinesNotice(0x90);
    Out.Reply += Layer.ModemLinesNotice(0x90);
    Out.Reply += Layer.ModemLinesNotice(0x00);
  }
  if (Layer.HeldBytes() > HeldLimit) __builtin_trap();
  Out.Failure = Layer.Failure();
  if (Out.Ended == Out.Failure.empty()) __builtin_trap();
  return Out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  const std::string_view Input(reinterpret_cast<const char*>(Data), Size);
  const TOutcome Whole = Run(Input, [](size_t) { return size_t(-1); });
  const TOutcome Bytes = Run(Input, [](size_t) { return size_t(1); });
  // Reads of uneven sizes, from the input's length, so a split point falls
  // inside every kind of sequence in some input.
  const TOutcome Uneven = Run(Input, [Seed = Size](size_t Read) { return 1 + (Seed * 7 + Read * 13) % 23; });
  for (const TOutcome* Split : {&Bytes, &Uneven})
    if (!(*Split == Whole)) {
      std::fprintf(stderr, "split reads differ from one read:%s%s%s%s%s%s\n", Split->Plain != Whole.Plain ? " data" : "",
                   Split->Reply != Whole.Reply ? " answers" : "", Split->Calls != Whole.Calls ? " calls" : "",
                   Split->Wire != Whole.Wire ? " output" : "", Split->Failure != Whole.Failure ? " failure" : "",
                   Split->Ended != Whole.Ended ? " end" : "");
      std::fprintf(stderr, "calls: %s\n  vs   %s\n", Whole.Calls.c_str(), Split->Calls.c_str());
      __builtin_trap();
    }
  // Data without a 0xFF, a CR or a NUL in it is taken as it is.
  if (Input.find_first_of(std::string_view("\xff\r\0", 3)) == std::string_view::npos && Whole.Plain != Input)
    __builtin_trap();
  return 0;
}
