/*
 * Translates RFC 2217 line requests into positions in the window's choice lists and back, through
 * small tables that pair each protocol value with the exact item text of its list. Positions are
 * always found by matching text against ChoiceItems at call time, so a table entry whose text is
 * missing from its list behaves like an unknown value. AnswerLineRequest takes the value in force
 * from LineValueInForce, the list position from the tables, and decides between answering with the
 * value in force, echoing the request, or echoing it and returning a changed copy of the line.
 * SET-CONTROL requests take their own branch, which groups query and set values through
 * ControlInForce, ControlKind and ApplyControl.
 */
#include "bridge/remoteline.h"

#include <string_view>
#include <vector>

#include "bridge/comportcontrol.h"
#include "bridge/settingsmap.h"

namespace quillan {

namespace {

// One RFC 2217 value and the item of the window's list it stands for.
struct TValueItem {
  uint32_t Value;
  const char* Item;
};

constexpr TValueItem DataSizeItems[] = {{5, "5"}, {6, "6"}, {7, "7"}, {8, "8"}};
constexpr TValueItem ParityItems[] = {{ComPort::ParityNone, "None"},
                                      {ComPort::ParityOdd, "Odd"},
                                      {ComPort::ParityEven, "Even"},
                                      {ComPort::ParityMark, "Mark"},
                                      {ComPort::ParitySpace, "Space"}};
constexpr TValueItem StopSizeItems[] = {
    {ComPort::StopOne, "1"}, {ComPort::StopTwo, "2"}, {ComPort::StopOneAndHalf, "1.5"}};
// The outbound flow control a list item gives; CTS with DSR is reported as
// hardware flow control, DSR alone as DSR flow control.
constexpr TValueItem FlowItems[] = {{ComPort::FlowNone, "None"},
                                    {ComPort::FlowXonXoff, "Xon/Xoff"},
                                    {ComPort::FlowHardware, "CTS"},
                                    {ComPort::FlowHardware, "CTS+DSR"},
                                    {ComPort::FlowDsr, "DSR"}};

// Exact, case-sensitive text match over a fresh copy of the list; -1 when the text is absent.
int IndexOfItem(TChoiceList List, std::string_view Item) {
  const std::vector<std::string> Items = ChoiceItems(List);
  for (size_t I = 0; I < Items.size(); ++I)
    if (Items[I] == Item) return int(I);
  return -1;
}

// The list position for Value; -1 when the table has none.
template <size_t N>
int IndexForValue(const TValueItem (&Table)[N], TChoiceList List, uint32_t Value) {
  // The first row with Value decides, even when its item is missing: FlowHardware looks only for
  // "CTS" and gives -1 if the list has "CTS+DSR" but no "CTS".
  for (const TValueItem& Row : Table)
    if (Row.Value == Value) return IndexOfItem(List, Row.Item);
  return -1;
}

// The value for a list position; 0 when the position is none of the table's.
template <size_t N>
uint32_t ValueForIndex(const TValueItem (&Table)[N], TChoiceList List, int Index) {
  // The reverse lookup goes by item text, so the positions of both "CTS" and "CTS+DSR" yield
  // FlowHardware.
  const std::vector<std::string> Items = ChoiceItems(List);
  if (Index < 0 || size_t(Index) >= Items.size()) return 0;
  for (const TValueItem& Row : Table)
    if (Items[size_t(Index)] == Row.Item) return Row.Value;
  return 0;
}

// Rate 0 (a query) and anything above 100000000 never reach the text lookup; 57600 matches only an
// item spelled exactly "57600".
int BaudIndex(uint32_t Rate) {
  return Rate > 0 && Rate <= 100000000 ? IndexOfItem(TChoiceList::Baudrate, std::to_string(Rate)) : -1;
}

// The rate is parsed from the item text itself; a position outside the list gives 0.
uint32_t RateAt(int Index) {
  const std::vector<std::string> Items = ChoiceItems(TChoiceList::Baudrate);
  if (Index < 0 || size_t(Index) >= Items.size()) return 0;
  return uint32_t(std::stoul(Items[size_t(Index)]));
}

// Out of range gives an empty string, which RequestWords takes as "name it by number".
std::string ItemAt(TChoiceList List, int Index) {
  const std::vector<std::string> Items = ChoiceItems(List);
  return Index >= 0 && size_t(Index) < Items.size() ? Items[size_t(Index)] : std::string();
}

// The inbound flow control in force: Xon/Xoff both ways, and CTS flow
// (the kernel's CRTSCTS) both ways.
uint8_t InboundFlowOf(const TRemoteLine& Line) {
  // DSR flow control and an unset or unknown choice fall to the default and report no inbound flow
  // control.
  switch (ValueForIndex(FlowItems, TChoiceList::FlowControl, Line.FlowControl)) {
    case ComPort::FlowXonXoff: return ComPort::InboundFlowXonXoff;
    case ComPort::FlowHardware: return ComPort::InboundFlowHardware;
    default: return ComPort::InboundFlowNone;
  }
}

// SET-CONTROL: the value in force for the group a request belongs to.
uint8_t ControlInForce(uint8_t Requested, const TRemoteLine& Line) {
  // Queries and set values of a group both report that group's current state. Everything else,
  // including QueryFlow and the outbound flow values, reports the outbound flow control; a line
  // with no flow item reports FlowNone.
  switch (Requested) {
    case ComPort::QueryBreak:
    case ComPort::BreakOn:
    case ComPort::BreakOff: return Line.Break ? ComPort::BreakOn : ComPort::BreakOff;
    case ComPort::QueryDtr:
    case ComPort::DtrOn:
    case ComPort::DtrOff: return Line.Dtr ? ComPort::DtrOn : ComPort::DtrOff;
    case ComPort::QueryRts:
    case ComPort::RtsOn:
    case ComPort::RtsOff: return Line.Rts ? ComPort::RtsOn : ComPort::RtsOff;
    case ComPort::QueryInboundFlow:
    case ComPort::InboundFlowNone:
    case ComPort::InboundFlowXonXoff:
    case ComPort::InboundFlowHardware:
    case ComPort::InboundFlowDtr: return InboundFlowOf(Line);
    default: {
      const uint32_t Flow = ValueForIndex(FlowItems, TChoiceList::FlowControl, Line.FlowControl);
      return uint8_t(Flow ? Flow : ComPort::FlowNone);
    }
  }
}

// The kind of a SET-CONTROL request's group.
TLineKind ControlKind(uint8_t Requested) {
  // Every value outside BREAK, DTR and RTS, including inbound flow and unknown values, is filed
  // under Flow for the withheld-change notice.
  switch (Requested) {
    case ComPort::BreakOn:
    case ComPort::BreakOff: return TLineKind::Break;
    case ComPort::DtrOn:
    case ComPort::DtrOff: return TLineKind::Dtr;
    case ComPort::RtsOn:
    case ComPort::RtsOff: return TLineKind::Rts;
    default: return TLineKind::Flow;
  }
}

bool IsControlQuery(uint8_t Value) {
  return Value == ComPort::QueryFlow || Value == ComPort::QueryBreak || Value == ComPort::QueryDtr ||
         Value == ComPort::QueryRts || Value == ComPort::QueryInboundFlow;
}

// The line with a SET-CONTROL request applied; false when the line cannot take it.
bool ApplyControl(uint8_t Requested, TRemoteLine& Line, std::string& What) {
  // Outbound flow values are stored as a list position: FlowHardware becomes the "CTS" item's
  // position. Fails when that item is missing from the list.
  switch (Requested) {
    case ComPort::FlowNone:
    case ComPort::FlowXonXoff:
    case ComPort::FlowHardware: {
      const int Index = IndexForValue(FlowItems, TChoiceList::FlowControl, Requested);
      if (Index < 0) return false;
      Line.FlowControl = Index;
      What = "flow control " + ItemAt(TChoiceList::FlowControl, Index);
      return true;
    }
    case ComPort::BreakOn:
    case ComPort::BreakOff:
      Line.Break = Requested == ComPort::BreakOn;
      What = Line.Break ? "BREAK on" : "BREAK off";
      return true;
    case ComPort::DtrOn:
    case ComPort::DtrOff:
      Line.Dtr = Requested == ComPort::DtrOn;
      What = Line.Dtr ? "DTR on" : "DTR off";
      return true;
    case ComPort::RtsOn:
    case ComPort::RtsOff:
      Line.Rts = Requested == ComPort::RtsOn;
      What = Line.Rts ? "RTS on" : "RTS off";
      return true;
    default:
      // DCD and DSR flow control, inbound-only flow control and unknown
      // values: nothing this line can be set to.
      return false;
  }
}

// A request in words as its asker meant it: "57600 baud", "7 data bits",
// "parity Even", "DTR off". Values the window's lists do not have are named
// by their number.
std::string RequestWords(TLineRequest Kind, uint32_t Requested) {
  // A table miss gives Index -1, ItemAt gives "", and the raw number is used instead; for example,
  // parity 9 reads "parity 9".
  const auto Named = [&](TChoiceList List, int Index, const char* Before, const char* After) {
    const std::string Item = ItemAt(List, Index);
    return Before + (Item.empty() ? std::to_string(Requested) : Item) + After;
  };
  switch (Kind) {
    case TLineRequest::Baudrate: return std::to_string(Requested) + " baud";
    case TLineRequest::DataSize:
      return Named(TChoiceList::Databits, IndexForValue(DataSizeItems, TChoiceList::Databits, Requested), "", " data bits");
    case TLineRequest::Parity:
      return Named(TChoiceList::Parity, IndexForValue(ParityItems, TChoiceList::Parity, Requested), "parity ", "");
    case TLineRequest::StopSize:
      return Named(TChoiceList::Stopbits, IndexForValue(StopSizeItems, TChoiceList::Stopbits, Requested), "",
                   " stop bits");
    case TLineRequest::Control: break;
  }
  // A default line is changed only so that ApplyControl supplies the words; the line itself is
  // thrown away.
  TRemoteLine Line;
  std::string What;
  if (ApplyControl(uint8_t(Requested), Line, What)) return What;
  return "control value " + std::to_string(Requested);
}

}  // namespace

// Only the five list positions travel; BREAK, DTR and RTS exist only on the line.
void CopyLineSettings(const TRemoteLine& From, TBridgeSettings& To) {
  To.Baudrate = From.Baudrate;
  To.Databits = From.Databits;
  To.Parity = From.Parity;
  To.Stopbits = From.Stopbits;
  To.FlowControl = From.FlowControl;
}

void CopyLineSettings(const TBridgeSettings& From, TRemoteLine& To) {
  To.Baudrate = From.Baudrate;
  To.Databits = From.Databits;
  To.Parity = From.Parity;
  To.Stopbits = From.Stopbits;
  To.FlowControl = From.FlowControl;
}

// Only spaces and tabs are trimmed, and only ASCII letters are lowered. Empty or all-blank text
// counts as echo.
std::optional<TRemoteLinePolicy> RemoteLinePolicyFrom(const std::string& Text) {
  const size_t First = Text.find_first_not_of(" \t");
  if (First == std::string::npos) return TRemoteLinePolicy::Echo;
  const size_t Last = Text.find_last_not_of(" \t");
  std::string Word = Text.substr(First, Last - First + 1);
  for (char& C : Word) C = static_cast<char>(C >= 'A' && C <= 'Z' ? C - 'A' + 'a' : C);
  if (Word == "echo") return TRemoteLinePolicy::Echo;
  if (Word == "apply") return TRemoteLinePolicy::Apply;
  if (Word == "holder") return TRemoteLinePolicy::Holder;
  return std::nullopt;
}

// Echo and any value outside the enum are both named "echo".
const char* RemoteLinePolicyName(TRemoteLinePolicy Policy) {
  switch (Policy) {
    case TRemoteLinePolicy::Apply: return "apply";
    case TRemoteLinePolicy::Holder: return "holder";
    default: return "echo";
  }
}

// Requested matters only for Control, where it picks the group to report.
uint32_t LineValueInForce(TLineRequest Kind, uint32_t Requested, const TRemoteLine& Line) {
  switch (Kind) {
    case TLineRequest::Baudrate: return RateAt(Line.Baudrate);
    case TLineRequest::DataSize: return ValueForIndex(DataSizeItems, TChoiceList::Databits, Line.Databits);
    case TLineRequest::Parity: return ValueForIndex(ParityItems, TChoiceList::Parity, Line.Parity);
    case TLineRequest::StopSize: return ValueForIndex(StopSizeItems, TChoiceList::Stopbits, Line.Stopbits);
    case TLineRequest::Control: return ControlInForce(uint8_t(Requested), Line);
  }
  return 0;
}

TLineAnswer AnswerLineRequest(TLineRequest Kind, uint32_t Requested, const TRemoteLine& InForce, bool MayApply) {
  TLineAnswer Answer;
  const uint32_t Current = LineValueInForce(Kind, Requested, InForce);
  int Index = -1;
  // Points at the setting the request concerns, so one comparison and one assignment after the
  // switch serve all four kinds.
  int TRemoteLine::*Field = nullptr;
  TChoiceList List = TChoiceList::Baudrate;
  const char* Name = "";
  switch (Kind) {
    case TLineRequest::Baudrate:
      Index = BaudIndex(Requested);
      Field = &TRemoteLine::Baudrate;
      Name = "baud rate ";
      break;
    case TLineRequest::DataSize:
      Index = IndexForValue(DataSizeItems, TChoiceList::Databits, Requested);
      Field = &TRemoteLine::Databits;
      List = TChoiceList::Databits;
      Name = "data bits ";
      break;
    case TLineRequest::Parity:
      Index = IndexForValue(ParityItems, TChoiceList::Parity, Requested);
      Field = &TRemoteLine::Parity;
      List = TChoiceList::Parity;
      Name = "parity ";
      break;
    case TLineRequest::StopSize:
      Index = IndexForValue(StopSizeItems, TChoiceList::Stopbits, Requested);
      Field = &TRemoteLine::Stopbits;
      List = TChoiceList::Stopbits;
      Name = "stop bits ";
      break;
    case TLineRequest::Control: {
      const uint8_t Value = uint8_t(Requested);
      // Values that do not fit a byte are handled like queries: answered with the value in force
      // and nothing changed.
      if (Requested > 0xFF || IsControlQuery(Value)) {
        Answer.Value = Current;
        return Answer;
      }
      Answer.Value = Requested;
      // Echo: the request is answered with itself. Withheld words and a kind are filled in only
      // when the request differs from the value in force, so asking for the current state gives no
      // notice.
      if (!MayApply) {
        if (Requested != Current) {
          Answer.Withheld = RequestWords(Kind, Requested);
          Answer.Kind = ControlKind(Value);
        }
        return Answer;
      }
      // The request is applied to a copy, and Change is set only when the copy differs, so asking
      // for DTR on while DTR is already on returns no change and no words.
      TRemoteLine Line = InForce;
      if (!ApplyControl(Value, Line, Answer.What)) {
        Answer.Value = Current;
        Answer.What.clear();
        return Answer;
      }
      if (!(Line == InForce)) Answer.Change = Line;
      else Answer.What.clear();
      return Answer;
    }
  }
  // Zero is a query for rate, data bits, parity and stop bits under every policy.
  if (Requested == 0) {
    Answer.Value = Current;
    return Answer;
  }
  // Echo comes before the list check, so a rate the list lacks is still echoed back, not replaced
  // by the value in force.
  if (!MayApply) {
    Answer.Value = Requested;
    if (Requested != Current) {
      Answer.Withheld = RequestWords(Kind, Requested);
      Answer.Kind = Kind == TLineRequest::Baudrate ? TLineKind::Baudrate
                    : Kind == TLineRequest::DataSize ? TLineKind::DataSize
                    : Kind == TLineRequest::Parity   ? TLineKind::Parity
                                                     : TLineKind::StopSize;
    }
    return Answer;
  }
  // A value the list lacks is answered with the value in force, which tells the client its request
  // did not take.
  if (Index < 0) {
    Answer.Value = Current;
    return Answer;
  }
  Answer.Value = Requested;
  // The comparison is between list positions: requesting 115200 while 115200's position is already
  // in force gives no Change and no What.
  if (Index != InForce.*Field) {
    TRemoteLine Line = InForce;
    Line.*Field = Index;
    Answer.Change = Line;
    // Rates are named by the number requested, other settings by their list item, as in "parity
    // Even".
    Answer.What = Name + (Kind == TLineRequest::Baudrate ? std::to_string(Requested) : ItemAt(List, Index));
  }
  return Answer;
}

}  // namespace quillan
