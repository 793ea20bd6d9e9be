#pragma once
// The Telnet COM Port Control Option (RFC 2217) as a client's requests to
// the one who owns the serial line: the codes of the option, and the calls a
// Telnet connection (telnetlayer.h) makes on its owner for every request it
// decodes. The owner decides what a request does to the line and says what
// to answer; the connection builds the answer's bytes.

#include <cstdint>
#include <string>
#include <string_view>

namespace quillan {

namespace ComPort {
// Commands from the client; the server's answers and notices carry the same
// code plus ServerOffset.
inline constexpr uint8_t Signature = 0;
inline constexpr uint8_t SetBaudrate = 1;
inline constexpr uint8_t SetDataSize = 2;
inline constexpr uint8_t SetParity = 3;
inline constexpr uint8_t SetStopSize = 4;
inline constexpr uint8_t SetControl = 5;
inline constexpr uint8_t NotifyLineState = 6;
inline constexpr uint8_t NotifyModemState = 7;
inline constexpr uint8_t FlowControlSuspend = 8;
inline constexpr uint8_t FlowControlResume = 9;
inline constexpr uint8_t SetLineStateMask = 10;
inline constexpr uint8_t SetModemStateMask = 11;
inline constexpr uint8_t PurgeData = 12;
inline constexpr uint8_t ServerOffset = 100;

// SET-PARITY values.
inline constexpr uint8_t ParityNone = 1;
inline constexpr uint8_t ParityOdd = 2;
inline constexpr uint8_t ParityEven = 3;
inline constexpr uint8_t ParityMark = 4;
inline constexpr uint8_t ParitySpace = 5;

// SET-STOPSIZE values.
inline constexpr uint8_t StopOne = 1;
inline constexpr uint8_t StopTwo = 2;
inline constexpr uint8_t StopOneAndHalf = 3;

// SET-CONTROL values: requests (Query...) and settings.
inline constexpr uint8_t QueryFlow = 0;
inline constexpr uint8_t FlowNone = 1;
inline constexpr uint8_t FlowXonXoff = 2;
inline constexpr uint8_t FlowHardware = 3;
inline constexpr uint8_t QueryBreak = 4;
inline constexpr uint8_t BreakOn = 5;
inline constexpr uint8_t BreakOff = 6;
inline constexpr uint8_t QueryDtr = 7;
inline constexpr uint8_t DtrOn = 8;
inline constexpr uint8_t DtrOff = 9;
inline constexpr uint8_t QueryRts = 10;
inline constexpr uint8_t RtsOn = 11;
inline constexpr uint8_t RtsOff = 12;
inline constexpr uint8_t QueryInboundFlow = 13;
inline constexpr uint8_t InboundFlowNone = 14;
inline constexpr uint8_t InboundFlowXonXoff = 15;
inline constexpr uint8_t InboundFlowHardware = 16;
inline constexpr uint8_t FlowDcd = 17;
inline constexpr uint8_t InboundFlowDtr = 18;
inline constexpr uint8_t FlowDsr = 19;

// PURGE-DATA values: the server's buffer of data received from the device
// (on its way to the client), of data to transmit to the device, or both.
inline constexpr uint8_t PurgeReceived = 1;
inline constexpr uint8_t PurgeTransmit = 2;
inline constexpr uint8_t PurgeBoth = 3;

// NOTIFY-MODEMSTATE bits: the lines' levels, and which changed since the
// last notice (RI: its trailing edge).
inline constexpr uint8_t ModemCd = 0x80;
inline constexpr uint8_t ModemRi = 0x40;
inline constexpr uint8_t ModemDsr = 0x20;
inline constexpr uint8_t ModemCts = 0x10;
inline constexpr uint8_t ModemCdChanged = 0x08;
inline constexpr uint8_t ModemRiTrailingEdge = 0x04;
inline constexpr uint8_t ModemDsrChanged = 0x02;
inline constexpr uint8_t ModemCtsChanged = 0x01;
inline constexpr uint8_t ModemLevels = 0xF0;
}  // namespace ComPort

// The client's side of the option: the owner of the client's end (a
// pseudo-terminal that stands for the remote line) hears every answer and
// notice of the server. Each call runs inside the connection's read step;
// what the owner appends to Reply goes to the server at once.
class TComPortClient {
public:
  virtual ~TComPortClient() = default;

  // The server agreed to the option: requests may be sent from now on.
  virtual void ComPortStarted(std::string& Reply) = 0;
  // A server's answer or notice: Code is the client's command code (the
  // server's code less ServerOffset), Value its bytes, unescaped.
  virtual void Answered(uint8_t Code, std::string_view Value, std::string& Reply) = 0;
};

// The owner of the line, as one client's connection sees it. Every call runs
// inside that connection's read step (on the event loop's thread) and answers
// at once: an RFC 2217 client waits for each answer. Requested is the value the
// client sent, 0 a query; the result is the value to answer with (the one in
// force, or the one requested where the owner leaves the line as it is).
class TComPortControl {
public:
  virtual ~TComPortControl() = default;

  virtual uint32_t Baudrate(uint32_t Requested) = 0;
  virtual uint8_t DataSize(uint8_t Requested) = 0;
  virtual uint8_t Parity(uint8_t Requested) = 0;
  virtual uint8_t StopSize(uint8_t Requested) = 0;
  // SET-CONTROL: flow control, BREAK, DTR, RTS and their queries; the
  // answer is a SET-CONTROL value too.
  virtual uint8_t Control(uint8_t Requested) = 0;

  // The modem lines' levels now (ComPort::Modem... level bits only).
  virtual uint8_t ModemLines() = 0;

  // PURGE-DATA: Received, the client's own output not yet sent; Transmit,
  // its own chunks still waiting for the device.
  virtual void Purge(bool Received, bool Transmit) = 0;

  // The client agreed to the option: it is sent modem-line notices from now
  // on, so the owner starts watching the lines.
  virtual void ComPortStarted() {}

  // Whether the client is served now. A client that is not (refused by the
  // ban list or the single-user rule) is answered nothing: its Telnet
  // commands are read and dropped, and none of them reaches the owner.
  virtual bool Served() { return true; }
};

}  // namespace quillan
