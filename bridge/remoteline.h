#pragma once
// Who may change the shared serial line from the RFC 2217 port, and what a
// client's request does to it, as plain values: the policy of
// RemoteLineSettings=, the line as those clients see it, and the answer to
// each request with the change it makes.
//
// echo (the default): every request is answered with the value asked for
// and the line stays as the window sets it, so a client's open succeeds and
// no client changes the line under the others. apply: a request is put in
// force as if chosen in the window, and answered with the value in force.
// holder: as apply for the client that holds access or is the only client,
// as echo for the others. A query (value 0) is answered with the value in
// force under every policy.

#include <cstdint>
#include <optional>
#include <string>

#include "bridge/bridgesettings.h"

namespace quillan {

enum class TRemoteLinePolicy { Echo, Apply, Holder };

// RemoteLineSettings= as written: "echo", "apply" or "holder" in any case,
// blanks around ignored; empty: echo. Nothing for any other text.
std::optional<TRemoteLinePolicy> RemoteLinePolicyFrom(const std::string& Text);
const char* RemoteLinePolicyName(TRemoteLinePolicy Policy);

// The line: the line settings as positions in the window's lists (as
// TBridgeSettings holds them; -1: no item), and the levels of BREAK, DTR and
// RTS.
struct TRemoteLine {
  int Baudrate = -1;
  int Databits = -1;
  int Parity = -1;
  int Stopbits = -1;
  int FlowControl = -1;
  bool Break = false;
  bool Dtr = true;
  bool Rts = true;
  bool operator==(const TRemoteLine&) const = default;
};

// The line settings (rate, data bits, parity, stop bits, flow control, as
// list positions) between the bridge's settings and a line.
void CopyLineSettings(const TRemoteLine& From, TBridgeSettings& To);
void CopyLineSettings(const TBridgeSettings& From, TRemoteLine& To);

enum class TLineRequest { Baudrate, DataSize, Parity, StopSize, Control };

// What a change that the policy does not let through concerns: one notice
// per client and kind is told.
enum class TLineKind : uint8_t { Baudrate, DataSize, Parity, StopSize, Flow, Break, Dtr, Rts };

struct TLineAnswer {
  uint32_t Value = 0;                 // the value to answer with
  std::optional<TRemoteLine> Change;  // the line to put in force; none: as it is
  std::string What;                   // the change in words: "baud rate 115200"
  // A change asked for that the policy keeps from the line (not MayApply,
  // a value other than the one in force): "57600 baud"; empty otherwise.
  std::string Withheld;
  TLineKind Kind = TLineKind::Baudrate;
};

// The answer to one request (Requested as the client sent it, a SET-CONTROL
// value for Control). MayApply: the policy lets this client change the line
// now. A value the line cannot take (a rate the window's list does not have,
// DSR or DCD flow control, inbound-only flow control) is not applied and is
// answered with the value in force; without MayApply every request is
// answered with itself. A request for the value already in force changes
// nothing.
TLineAnswer AnswerLineRequest(TLineRequest Kind, uint32_t Requested, const TRemoteLine& InForce, bool MayApply);

// The value in force of the setting a request concerns; for SET-CONTROL,
// of the request's group (flow control, inbound flow control, BREAK, DTR,
// RTS).
uint32_t LineValueInForce(TLineRequest Kind, uint32_t Requested, const TRemoteLine& Line);

}  // namespace quillan
