#include "bridge/telnetlayer.h"

#include <algorithm>
#include <cstring>

namespace quillan {

namespace {

constexpr char IacChar = char(Telnet::Iac);

uint8_t ByteAt(std::string_view Bytes, size_t Index) { return static_cast<uint8_t>(Bytes[Index]); }

}  // namespace

// One pass into room made first: a byte loop without a call per 0xFF keeps a
// payload full of them nearly as cheap as one without.
void EscapeIac(std::string_view Plain, std::string& Wire) {
  const size_t Iacs = static_cast<size_t>(std::count(Plain.begin(), Plain.end(), IacChar));
  if (Iacs == 0) {
    Wire.append(Plain);
    return;
  }
  const size_t Start = Wire.size();
  Wire.resize(Start + Plain.size() + Iacs);
  char* Out = Wire.data() + Start;
  for (const char Byte : Plain) {
    *Out++ = Byte;
    if (Byte == IacChar) *Out++ = Byte;
  }
}

TTelnetLayer::TTelnetLayer(std::unique_ptr<TComPortControl> Control, std::string ServerSignature, size_t Limit)
    : FControl(std::move(Control)),
      Signature(std::move(ServerSignature)),
      HeldLimit(Limit),
      FOptions({Telnet::Binary, Telnet::SuppressGoAhead, Telnet::ComPortOption},
               {Telnet::Binary, Telnet::SuppressGoAhead, Telnet::ComPortOption}) {}

TTelnetLayer::TTelnetLayer(std::unique_ptr<TComPortClient> Client, size_t Limit)
    : FClient(std::move(Client)),
      HeldLimit(Limit),
      FOptions({Telnet::Binary, Telnet::SuppressGoAhead, Telnet::ComPortOption},
               {Telnet::Binary, Telnet::SuppressGoAhead}) {}

std::string TTelnetLayer::Opening() {
  std::string Requests;
  if (OpeningSent) return Requests;
  OpeningSent = true;
  FOptions.AskLocal(Telnet::Binary, true, Requests);
  FOptions.AskRemote(Telnet::Binary, true, Requests);
  FOptions.AskLocal(Telnet::SuppressGoAhead, true, Requests);
  if (FClient) {
    FOptions.AskRemote(Telnet::SuppressGoAhead, true, Requests);
    FOptions.AskLocal(Telnet::ComPortOption, true, Requests);
  }
  return Requests;
}

std::string TTelnetLayer::ComPortMessage(uint8_t Code, std::string_view Value) {
  std::string Message;
  AppendNotice(Message, Code, Value);
  return Message;
}

// Data bytes as the client meant them: without BINARY from the client, a
// NUL right after a CR is the network virtual terminal's padding.
void TTelnetLayer::TakeData(std::string_view Bytes, std::string& Plain) {
  if (Bytes.empty()) return;
  if (FOptions.RemoteOn(Telnet::Binary)) {
    Plain.append(Bytes);
  } else {
    for (char Byte : Bytes) {
      if (!(LastDataWasCr && Byte == '\0')) Plain += Byte;
      LastDataWasCr = Byte == '\r';
    }
    return;
  }
  LastDataWasCr = Bytes.back() == '\r';
}

// Binary data from Wire[At] on, a doubled IAC taken as one 0xFF, up to the
// first command or an IAC at the end; returns where that IAC stands (or the
// end). One pass into room made first, as EscapeIac.
size_t TTelnetLayer::TakeBinaryData(std::string_view Wire, size_t At, std::string& Plain) {
  const size_t Start = Plain.size();
  Plain.resize(Start + (Wire.size() - At));
  char* Out = Plain.data() + Start;
  while (At < Wire.size()) {
    const char Byte = Wire[At];
    if (Byte != IacChar) {
      *Out++ = Byte;
      ++At;
    } else if (At + 1 < Wire.size() && Wire[At + 1] == IacChar) {
      *Out++ = Byte;
      At += 2;
    } else {
      break;
    }
  }
  Plain.resize(static_cast<size_t>(Out - Plain.data()));
  LastDataWasCr = Plain.size() > Start && Plain.back() == '\r';
  return At;
}

bool TTelnetLayer::FromWire(std::string_view Wire, std::string& Plain, std::string& Reply) {
  // A client that is not served hears nothing, not even the opening (it goes
  // out with the first read once the client is served), and changes nothing:
  // its commands are read, so that the stream stays in step, and dropped. In
  // the client's role the server decides that on its side.
  const bool Served = !FControl || FControl->Served();
  if (Wire.empty() || OpeningHeld) {
    OpeningHeld = !Served;
    if (Served) Reply += Opening();
  }
  const size_t PlainStart = Plain.size();
  size_t At = 0;
  while (At < Wire.size()) {
    switch (ReadState) {
      case TReadState::Data: {
        if (FOptions.RemoteOn(Telnet::Binary)) {
          At = TakeBinaryData(Wire, At, Plain);
          if (At < Wire.size()) {
            ReadState = TReadState::Iac;
            ++At;
          }
          break;
        }
        const size_t Next = Wire.find(IacChar, At);
        const size_t End = Next == std::string_view::npos ? Wire.size() : Next;
        TakeData(Wire.substr(At, End - At), Plain);
        At = End;
        if (Next != std::string_view::npos) {
          ReadState = TReadState::Iac;
          ++At;
        }
        break;
      }
      case TReadState::Iac: {
        const uint8_t Byte = ByteAt(Wire, At++);
        ReadState = TReadState::Data;
        if (Byte == Telnet::Iac) {
          TakeData(std::string_view(&IacChar, 1), Plain);
        } else if (Byte >= Telnet::Will && Byte <= Telnet::Dont) {
          PendingVerb = Byte;
          ReadState = TReadState::Verb;
        } else if (Byte == Telnet::Sb) {
          Sub.clear();
          SubTooLong = false;
          ReadState = TReadState::Sub;
        }
        // Any other command (NOP, GA, BRK, AYT, a stray SE) has nothing to
        // do on a serial line: RFC 2217 carries BREAK in SET-CONTROL.
        break;
      }
      case TReadState::Verb:
        if (Served) Negotiated(FOptions.Received(PendingVerb, ByteAt(Wire, At), Reply), Reply);
        ++At;
        ReadState = TReadState::Data;
        break;
      case TReadState::Sub: {
        const size_t Next = Wire.find(IacChar, At);
        const size_t End = Next == std::string_view::npos ? Wire.size() : Next;
        const size_t Room = SubnegotiationLimit - Sub.size();
        if (End - At > Room) SubTooLong = true;
        Sub.append(Wire.substr(At, std::min(End - At, Room)));
        At = End;
        if (Next != std::string_view::npos) {
          ReadState = TReadState::SubIac;
          ++At;
        }
        break;
      }
      case TReadState::SubIac: {
        const uint8_t Byte = ByteAt(Wire, At);
        if (Byte == Telnet::Iac) {
          if (Sub.size() < SubnegotiationLimit) {
            Sub += IacChar;
          } else {
            SubTooLong = true;
          }
          ReadState = TReadState::Sub;
          ++At;
        } else if (Byte == Telnet::Se) {
          ReadState = TReadState::Data;
          ++At;
          if (Served) {
            EndSubnegotiation(Plain, PlainStart, Reply);
          } else {
            Sub.clear();
            SubTooLong = false;
          }
        } else {
          // Broken off: the subnegotiation is dropped and the IAC with this
          // byte is read as the command it is.
          ++Dropped;
          Sub.clear();
          ReadState = TReadState::Iac;
        }
        break;
      }
    }
  }
  return true;
}

void TTelnetLayer::Negotiated(TOptionChange Change, std::string& Reply) {
  const bool ComPortNow = FOptions.LocalOn(Telnet::ComPortOption) || FOptions.RemoteOn(Telnet::ComPortOption);
  if (Change == TOptionChange::None || ComPortNow == FComPortOn) return;
  FComPortOn = ComPortNow;
  if (!FComPortOn) return;
  if (FClient) {
    FClient->ComPortStarted(Reply);
    return;
  }
  // The first notice right after the agreement, so that the client knows
  // the lines before any of them changes.
  FControl->ComPortStarted();
  LastLines = FControl->ModemLines() & ComPort::ModemLevels;
  AppendNotice(Reply, ComPort::NotifyModemState + ComPort::ServerOffset, ModemStateValue(LastLines, true));
}

void TTelnetLayer::EndSubnegotiation(std::string& Plain, size_t PlainStart, std::string& Reply) {
  if (SubTooLong || Sub.empty()) {
    ++Dropped;
  } else if (ByteAt(Sub, 0) == Telnet::ComPortOption && FComPortOn) {
    if (Sub.size() < 2) {
      ++Dropped;
    } else if (FClient) {
      ComPortAnswer(ByteAt(Sub, 1), std::string_view(Sub).substr(2), Reply);
    } else {
      ComPortCommand(ByteAt(Sub, 1), std::string_view(Sub).substr(2), Plain, PlainStart, Reply);
    }
  }
  // Subnegotiations of options not agreed are ignored, as RFC 855 asks.
  Sub.clear();
  SubTooLong = false;
}

void TTelnetLayer::AppendNotice(std::string& Reply, uint8_t Code, std::string_view Value) {
  Reply += IacChar;
  Reply += char(Telnet::Sb);
  Reply += char(Telnet::ComPortOption);
  Reply += char(Code);
  EscapeIac(Value, Reply);
  Reply += IacChar;
  Reply += char(Telnet::Se);
}

void TTelnetLayer::ComPortCommand(uint8_t Code, std::string_view Value, std::string& Plain, size_t PlainStart,
                                  std::string& Reply) {
  const uint8_t Answer = Code + ComPort::ServerOffset;
  const bool OneByte = Value.size() == 1;
  const uint8_t First = Value.empty() ? 0 : ByteAt(Value, 0);
  auto AnswerByte = [&](uint8_t Byte) { AppendNotice(Reply, Answer, std::string(1, char(Byte))); };
  switch (Code) {
    case ComPort::Signature:
      // An empty signature asks for ours; a client's own is only told.
      if (Value.empty()) AppendNotice(Reply, Answer, Signature);
      return;
    case ComPort::SetBaudrate: {
      if (Value.size() != 4) break;
      uint32_t Rate = 0;
      for (size_t I = 0; I < 4; ++I) Rate = (Rate << 8) | ByteAt(Value, I);
      const uint32_t InForce = FControl->Baudrate(Rate);
      char Bytes[4];
      for (size_t I = 0; I < 4; ++I) Bytes[I] = char((InForce >> (8 * (3 - I))) & 0xFF);
      AppendNotice(Reply, Answer, std::string_view(Bytes, 4));
      return;
    }
    case ComPort::SetDataSize:
      if (!OneByte) break;
      AnswerByte(FControl->DataSize(First));
      return;
    case ComPort::SetParity:
      if (!OneByte) break;
      AnswerByte(FControl->Parity(First));
      return;
    case ComPort::SetStopSize:
      if (!OneByte) break;
      AnswerByte(FControl->StopSize(First));
      return;
    case ComPort::SetControl:
      if (!OneByte) break;
      AnswerByte(FControl->Control(First));
      return;
    case ComPort::NotifyLineState:
      // The client asks for the line state: no line errors are seen here.
      AnswerByte(0);
      return;
    case ComPort::NotifyModemState:
      AppendNotice(Reply, Answer, ModemStateValue(FControl->ModemLines(), true));
      return;
    case ComPort::FlowControlSuspend:
      FSuspended = true;
      return;
    case ComPort::FlowControlResume:
      Resume(Reply);
      return;
    case ComPort::SetLineStateMask:
      if (!OneByte) break;
      LineStateMask = First;
      AnswerByte(LineStateMask);
      return;
    case ComPort::SetModemStateMask:
      if (!OneByte) break;
      ModemStateMask = First;
      AnswerByte(ModemStateMask);
      return;
    case ComPort::PurgeData: {
      if (!OneByte || First < ComPort::PurgeReceived || First > ComPort::PurgeBoth) break;
      const bool Received = First & ComPort::PurgeReceived;
      const bool Transmit = First & ComPort::PurgeTransmit;
      if (Received) {
        Held.clear();
        Held.shrink_to_fit();
      }
      // What this read carried before the purge is the client's own data
      // not yet handed on: it goes with the rest.
      if (Transmit) Plain.resize(PlainStart);
      FControl->Purge(Received, Transmit);
      AnswerByte(First);
      return;
    }
    default:
      // Unknown commands and server codes sent by a client: nothing to do.
      return;
  }
  ++Dropped;
}

void TTelnetLayer::Resume(std::string& Reply) {
  FSuspended = false;
  Reply += Held;
  Held.clear();
  Held.shrink_to_fit();
}

// The client's role: a server's answer or notice. Its own requests' codes
// from a server mean nothing to a client.
void TTelnetLayer::ComPortAnswer(uint8_t Code, std::string_view Value, std::string& Reply) {
  if (Code < ComPort::ServerOffset) return;
  const uint8_t Command = Code - ComPort::ServerOffset;
  if (Command == ComPort::FlowControlSuspend) {
    FSuspended = true;
  } else if (Command == ComPort::FlowControlResume) {
    Resume(Reply);
  } else {
    FClient->Answered(Command, Value, Reply);
  }
}

std::string TTelnetLayer::ModemStateValue(uint8_t Lines, bool Always) {
  Lines &= ComPort::ModemLevels;
  const uint8_t Changed = Lines ^ LastLines;
  uint8_t Deltas = 0;
  if (Changed & ComPort::ModemCts) Deltas |= ComPort::ModemCtsChanged;
  if (Changed & ComPort::ModemDsr) Deltas |= ComPort::ModemDsrChanged;
  if ((Changed & ComPort::ModemRi) && !(Lines & ComPort::ModemRi)) Deltas |= ComPort::ModemRiTrailingEdge;
  if (Changed & ComPort::ModemCd) Deltas |= ComPort::ModemCdChanged;
  LastLines = Lines;
  if (!Always && ((Changed | Deltas) & ModemStateMask) == 0) return {};
  return std::string(1, char((Lines | Deltas) & ModemStateMask));
}

std::string TTelnetLayer::ModemLinesNotice(uint8_t Lines) {
  std::string Notice;
  if (!FComPortOn) return Notice;
  const std::string Value = ModemStateValue(Lines, false);
  if (!Value.empty()) AppendNotice(Notice, ComPort::NotifyModemState + ComPort::ServerOffset, Value);
  return Notice;
}

bool TTelnetLayer::ToWire(std::string_view Plain, std::string& Wire) {
  if (!FSuspended) {
    EscapeIac(Plain, Wire);
    return true;
  }
  EscapeIac(Plain, Held);
  if (Held.size() <= HeldLimit) return true;
  FFailure = std::string(FClient ? "the server" : "the client") + " suspended the data flow and more than " +
             std::to_string(HeldLimit) +
             " bytes waited for it";
  Held.clear();
  Held.shrink_to_fit();
  return false;
}

}  // namespace quillan
