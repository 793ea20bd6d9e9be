#pragma once
// quillan-tty's command line: what the user asked for, checked, or the words
// that say what is wrong with it. Plain values in, plain values out.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quillan {

struct TTtyOptions {
  std::string Host;  // a name, dotted IPv4 or IPv6 (without its brackets)
  uint16_t Port = 0;
  std::string Link;

  bool Raw = false;  // a plain TCP port: no Telnet, no line settings

  bool Tls = false;
  std::string Certificate;  // the client's own certificate and key, both or neither
  std::string Key;
  std::string Authority;    // the CA file that checks the server; empty: the system's
  bool Insecure = false;    // the server's certificate is not checked

  // Sent at each connect, as a pseudo-terminal cannot carry them: data bits
  // (5-8) and parity (RFC 2217's SET-PARITY value), DTR and RTS levels.
  std::optional<uint8_t> DataBits;
  std::optional<uint8_t> Parity;
  std::optional<bool> Dtr;
  std::optional<bool> Rts;
  int BreakMs = 250;  // the BREAK that SIGUSR1 sends

  std::optional<unsigned> Mode;  // of the device node the link names
  std::string Group;

  bool Help = false;
  bool Version = false;
};

struct TTtyParse {
  TTtyOptions Options;
  std::string Error;  // empty: Options holds a usable command line
};

// Arguments without the program's name.
TTtyParse ParseTtyOptions(const std::vector<std::string>& Arguments);

// "HOST:PORT", "[IPv6]:PORT": false with words in Why otherwise.
bool ParseEndpoint(const std::string& Text, std::string& Host, uint16_t& Port, std::string& Why);

// The text of --help.
std::string TtyHelpText();

}  // namespace quillan
