#pragma once
// What the bridge is told to do, as one plain value: the serial line and the
// device, the server port, the access mode, the gathering, what the log
// records and where, and the texts of the access messages. The window fills
// it from its controls, the headless service from the settings file; the
// bridge reads each field at the moment a session needs it, as the window's
// controls were read before, so a change made while "Connecting..." is taken
// by the next start attempt.

#include <map>
#include <optional>
#include <string>

#include "bridge/constants.h"

namespace quillan {

struct TBridgeSettings {
  // Positions in the window's lists (settingsmap.h gives their items); -1
  // stands for a list with no item chosen.
  int ComPort = 0;  // "COM1" ... "COM256", then "(Null)" at NullDeviceIndex
  int Baudrate = 4;
  int Parity = 2;
  int Databits = 4;
  int Stopbits = 0;
  int FlowControl = 0;
  int TxBuffer = 4;
  int AccessMode = 0;  // the "TDMA" list

  // The edits' texts, taken whole; a text that is not a usable number is
  // replaced by its default when a session reads it (the bridge then says
  // so through SettingsCorrected, and the window shows the default).
  std::string ServerPort = std::to_string(DefaultServerPort);
  std::string MinDelay = std::to_string(DefaultMinDelayMs);
  std::string MaxLength = std::to_string(DefaultMaxLengthKB);

  // What the log records, read at every record.
  bool LogConnections = false;
  bool LogTransmitted = false;
  bool LogReceived = false;
  bool LogErrors = false;
  // The log file as chosen (relative to the program's folder); empty: none.
  std::string LogFileName;

  // The access messages of "Strictly 1i", unframed.
  std::string AccessDeniedMsg = DefaultAccessDeniedMsg;
  std::string AccessAllowedMsg = DefaultAccessAllowedMsg;

  // The longest a chunk waits at the head of the transmit queue while serial
  // input keeps pushing the next change of holder back; 0: no bound (the
  // pacing keeps clients from talking over a half-duplex device).
  int MaxWaitMs = 0;

  // The one local address to listen on; empty: every address. Taken while
  // the server does not listen.
  std::string Bind;
  // "COM<n>" -> device path.
  std::map<std::string, std::string> Ports;

  // The levels of DTR and RTS set at each open of the device (on, off);
  // unset: held on while open and dropped at close, as any program does.
  std::optional<bool> Dtr;
  std::optional<bool> Rts;
  // Keepalive of the connections accepted from now on: seconds of silence
  // before the first probe; 0 or less: off.
  int KeepAliveSeconds = DefaultKeepAliveSeconds;
  // Under "Strictly 1" and "Strictly 1i": a new connection from the address
  // of the served client takes its place at once.
  bool Takeover = false;
  // Further listening ports on the Bind address, whose clients share
  // everything with the server port's: one speaking RFC 2217 (Telnet COM Port
  // Control), one speaking TLS; 0: none.
  uint16_t Rfc2217Port = 0;
  uint16_t TlsPort = 0;
  // Who may change the line from the RFC 2217 port: "echo" (or empty),
  // "apply" or "holder" (remoteline.h).
  std::string RemoteLineSettings;
  // The TLS port's files, PEM, as named (relative names are taken from the
  // program's folder): the certificate, its key and, for mutual TLS, the
  // authorities whose client certificates are accepted (empty: no client
  // certificate asked for).
  std::string TlsCertificate = "quillan.crt";
  std::string TlsKey = "quillan.key";
  std::string TlsClientCA;
  // Connections the bridge makes and keeps open while a session runs:
  // "HOST:PORT" entries ("[::1]:PORT" for IPv6) separated by blanks; empty:
  // none. Its clients are served as any other and never judged by the lists.
  std::string Dial;
  // The bytes that end a chunk, in C escapes ("\r\n", "\x03"), at most 8
  // bytes; empty: chunks end by quiet time and length alone. With one, an
  // unfinished line goes after DelimiterWaitMs of quiet (0: only at its
  // delimiter or "Max. Length").
  std::string Delimiter;
  int DelimiterWaitMs = DefaultDelimiterWaitMs;
  // A further listening port on the Bind address whose clients hear every
  // chunk and never reach the device; 0: none.
  uint16_t ListenPort = 0;

  bool operator==(const TBridgeSettings&) const = default;
};

// The item the "COM Port" list shows at Index: "COM<n>" or "(Null)"; empty
// outside the list.
std::string ComPortItem(int Index);

}  // namespace quillan
