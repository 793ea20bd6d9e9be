// Any COM Port Control requests, under each policy of RemoteLineSettings=:
// once the client has agreed to the option, whatever it sends leaves the line
// one the window can show (every setting an item of its list), a client
// that may not change the line never changes it, and every answer the owner
// gives is the value then in force or the value asked for.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "bridge/remoteline.h"
#include "bridge/settingsmap.h"
#include "bridge/telnetlayer.h"

using namespace quillan;

namespace {

bool InList(int Position, TChoiceList List) {
  return Position >= 0 && Position < static_cast<int>(ChoiceItems(List).size());
}

// The line's owner as the bridge decides for one client: the answer of the
// line's rules, the change put in force at once.
struct TLineOwner : TComPortControl {
  TRemoteLine Line;
  bool MayApply;
  explicit TLineOwner(bool May) : MayApply(May) {
    Line.Baudrate = 6;
    Line.Databits = 4;
    Line.Parity = 2;
    Line.Stopbits = 0;
    Line.FlowControl = 0;
  }
  uint32_t Request(TLineRequest Kind, uint32_t Requested) {
    const TLineAnswer Answer = AnswerLineRequest(Kind, Requested, Line, MayApply);
    if (Answer.Change) {
      if (!MayApply) __builtin_trap();
      Line = *Answer.Change;
    }
    if (!InList(Line.Baudrate, TChoiceList::Baudrate) || !InList(Line.Databits, TChoiceList::Databits) ||
        !InList(Line.Parity, TChoiceList::Parity) || !InList(Line.Stopbits, TChoiceList::Stopbits) ||
        !InList(Line.FlowControl, TChoiceList::FlowControl))
      __builtin_trap();
    if (Answer.Value != Requested && Answer.Value != LineValueInForce(Kind, Requested, Line)) __builtin_trap();
    if (Answer.Change && Answer.What.empty()) __builtin_trap();
    return Answer.Value;
  }
  uint32_t Baudrate(uint32_t Requested) override { return Request(TLineRequest::Baudrate, Requested); }
  uint8_t DataSize(uint8_t Requested) override { return uint8_t(Request(TLineRequest::DataSize, Requested)); }
  uint8_t Parity(uint8_t Requested) override { return uint8_t(Request(TLineRequest::Parity, Requested)); }
  uint8_t StopSize(uint8_t Requested) override { return uint8_t(Request(TLineRequest::StopSize, Requested)); }
  uint8_t Control(uint8_t Requested) override { return uint8_t(Request(TLineRequest::Control, Requested)); }
  uint8_t ModemLines() override { return 0xB0; }
  void Purge(bool, bool) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  const std::string_view Input(reinterpret_cast<const char*>(Data), Size);
  for (const bool MayApply : {true, false}) {
    auto* Owner = new TLineOwner(MayApply);
    const TRemoteLine Start = Owner->Line;
    TTelnetLayer Layer(std::unique_ptr<TComPortControl>(Owner), "Quillan fuzz", 4096);
    std::string Plain, Reply;
    // The client agrees to the option both ways before its requests.
    const std::string Agree = "\xff\xfb\x2c\xff\xfd\x2c";
    if (!Layer.FromWire({}, Plain, Reply) || !Layer.FromWire(Agree, Plain, Reply) || !Layer.ComPortOn())
      __builtin_trap();
    (void)Layer.FromWire(Input, Plain, Reply);
    if (!MayApply && !(Owner->Line == Start)) __builtin_trap();
  }
  return 0;
}
