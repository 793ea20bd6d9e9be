#pragma once
// One connection that speaks Telnet with the COM Port Control Option (44),
// in either role: the server's side of one client of the RFC 2217 port, or
// the client's side of a connection to such a port (quillan-tty). Both roles
// share the reading, the escaping and the negotiation below; they differ in
// what they ask for at the start and in whom a subnegotiation goes to.
//
// From the wire: a doubled IAC is one data byte 0xFF; option negotiation is
// answered by RFC 1143's rules (telnetoptions.h): BINARY both ways, SUPPRESS-
// GO-AHEAD both ways and the COM Port Control Option both ways are agreed,
// ECHO and every other option refused; other Telnet commands are skipped.
// Subnegotiations are collected up to SubnegotiationLimit bytes; a longer one
// is skipped to its IAC SE without being kept, and one broken off by an IAC
// and a command other than SE is dropped and the command taken as it stands,
// so neither costs memory nor the data that follows. A COM Port Control
// subnegotiation becomes a call on the line's owner (comportcontrol.h), and
// its answer goes into Reply. Any byte may end a read: every state carries
// over to the next one.
//
// To the wire: data bytes 0xFF are doubled. While the client has suspended
// the flow (FLOWCONTROL-SUSPEND), data waits in the layer, up to HeldLimit
// bytes; beyond that the connection ends, as one whose peer takes no bytes
// does. FLOWCONTROL-RESUME sends what waited, as Reply.
//
// While the client has not agreed to BINARY for its own data, a NUL after a
// CR is dropped (the network virtual terminal's bare CR).
//
// The client's role: it asks for BINARY both ways, SUPPRESS-GO-AHEAD both
// ways and offers the COM Port Control Option (WILL 44); ECHO and every
// other option are refused. Once the server agrees (DO 44), the owner
// (TComPortClient) is told and sends its requests; every answer and notice
// of the server (codes 100 and up) goes to the owner, except FLOWCONTROL-
// SUSPEND and -RESUME, which hold and release the client's data here as the
// server's role holds the server's. Requests of a client's kind (codes
// below 100) coming from the server are ignored.
//
// Everything runs in the connection's read and send steps; the layer keeps no
// reference to the socket and can be driven from a test by bytes alone.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "bridge/comportcontrol.h"
#include "bridge/telnetoptions.h"
#include "net/streamlayer.h"

namespace quillan {

class TTelnetLayer final : public TStreamLayer {
public:
  // The longest subnegotiation kept, its option byte included.
  static constexpr size_t SubnegotiationLimit = 256;

  // Signature: what SIGNATURE answers ("Quillan 1.4e"). HeldLimit: the most
  // data that waits for a suspended client.
  TTelnetLayer(std::unique_ptr<TComPortControl> Control, std::string Signature, size_t HeldLimit);
  // The client's role, its answers and notices going to Client.
  TTelnetLayer(std::unique_ptr<TComPortClient> Client, size_t HeldLimit);

  // The requests this end makes when the connection opens: WILL BINARY,
  // DO BINARY, WILL SUPPRESS-GO-AHEAD; the client's role adds DO SUPPRESS-
  // GO-AHEAD and WILL COM-PORT-OPTION. Empty after the first call. A call of
  // FromWire with no bytes (the server's as it accepts the connection, the
  // client's once connected) answers with them; for a client the server does
  // not serve then, the first FromWire once it does (comportcontrol.h: Served).
  std::string Opening();

  // IAC SB 44 Code Value IAC SE, Value's IACs doubled: a client's request
  // (Code below ServerOffset) or a server's answer.
  static std::string ComPortMessage(uint8_t Code, std::string_view Value);

  bool FromWire(std::string_view Wire, std::string& Plain, std::string& Reply) override;
  bool ToWire(std::string_view Plain, std::string& Wire) override;
  std::string Failure() const override { return FFailure; }
  std::string Description() const override { return "RFC 2217"; }

  // The notice for the client of the modem lines' levels now (Lines: level
  // bits), with the bits of the lines that changed since the last notice;
  // empty while the option is not agreed, when nothing changed, or when the
  // client's mask hides the change.
  std::string ModemLinesNotice(uint8_t Lines);

  // The client agreed to the COM Port Control Option (either direction).
  bool ComPortOn() const { return FComPortOn; }
  bool Suspended() const { return FSuspended; }
  // Escaped data waiting for a suspended client.
  size_t HeldBytes() const { return Held.size(); }
  // Subnegotiations skipped: too long, broken off, or too short for their command.
  int64_t DroppedSubnegotiations() const { return Dropped; }
  const TTelnetOptions& Options() const { return FOptions; }
  TComPortControl& Control() { return *FControl; }
  bool ClientRole() const { return FClient != nullptr; }

private:
  enum class TReadState { Data, Iac, Verb, Sub, SubIac };

  void TakeData(std::string_view Bytes, std::string& Plain);
  size_t TakeBinaryData(std::string_view Wire, size_t At, std::string& Plain);
  void Negotiated(TOptionChange Change, std::string& Reply);
  void EndSubnegotiation(std::string& Plain, size_t PlainStart, std::string& Reply);
  void ComPortCommand(uint8_t Code, std::string_view Value, std::string& Plain, size_t PlainStart,
                      std::string& Reply);
  void ComPortAnswer(uint8_t Code, std::string_view Value, std::string& Reply);
  void Resume(std::string& Reply);
  // Appends IAC SB 44 Code Value IAC SE, Value's IACs doubled.
  static void AppendNotice(std::string& Reply, uint8_t Code, std::string_view Value);
  std::string ModemStateValue(uint8_t Lines, bool Always);

  std::unique_ptr<TComPortControl> FControl;  // the server's role
  std::unique_ptr<TComPortClient> FClient;    // the client's role
  std::string Signature;
  size_t HeldLimit;
  TTelnetOptions FOptions;
  bool OpeningSent = false;
  // The opening waits for the client to be served.
  bool OpeningHeld = false;

  TReadState ReadState = TReadState::Data;
  uint8_t PendingVerb = 0;
  std::string Sub;
  bool SubTooLong = false;
  bool LastDataWasCr = false;
  int64_t Dropped = 0;

  bool FComPortOn = false;
  uint8_t LineStateMask = 0;
  uint8_t ModemStateMask = 0xFF;
  uint8_t LastLines = 0;

  bool FSuspended = false;
  std::string Held;
  std::string FFailure;
};

// Appends Plain to Wire with every 0xFF doubled.
void EscapeIac(std::string_view Plain, std::string& Wire);

}  // namespace quillan
