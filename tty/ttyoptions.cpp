/*
 * Turns quillan-tty's argument list into a checked TTtyOptions in one pass. Options are matched by
 * name and their values parsed as they come; every other word is collected as a positional. After
 * the pass come the checks that need the whole line: two positionals, a valid HOST:PORT, and the
 * options that need or exclude each other. The first problem found ends parsing and becomes
 * Result.Error. --help and --version skip the final checks.
 */
#include "tty/ttyoptions.h"

#include <cerrno>
#include <cstdlib>

namespace quillan {

namespace {

// Accepts only text that strtol consumes whole, without overflow (errno) and within Low-High.
// strtol would skip leading blanks and accept a sign, so those first characters are refused: "+5"
// and " 5" fail. With base 8, as for --mode, "0660" gives 432, inside 0-0777.
bool ParseNumber(const std::string& Text, int Base, long Low, long High, long& Value) {
  if (Text.empty()) return false;
  errno = 0;
  char* End = nullptr;
  Value = std::strtol(Text.c_str(), &End, Base);
  return errno == 0 && End && *End == '\0' && Value >= Low && Value <= High && Text[0] != '-' &&
         Text[0] != '+' && Text[0] != ' ';
}

// Anything but on, off, 1 or 0 gives no value, which the caller reports as an error.
std::optional<bool> OnOff(const std::string& Text) {
  if (Text == "on" || Text == "1") return true;
  if (Text == "off" || Text == "0") return false;
  return std::nullopt;
}

// The position plus one: none 1, odd 2, even 3, mark 4, space 5.
std::optional<uint8_t> ParityCode(const std::string& Text) {
  static const char* const Names[] = {"none", "odd", "even", "mark", "space"};
  for (uint8_t I = 0; I < 5; ++I)
    if (Text == Names[I]) return uint8_t(I + 1);
  return std::nullopt;
}

}  // namespace

bool ParseEndpoint(const std::string& Text, std::string& Host, uint16_t& Port, std::string& Why) {
  std::string PortText;
  // For "[::1]:2217", Close is 4, so Host is "::1" and the port text starts after "]:". A missing
  // "]", or no ":" right after it, is refused.
  if (!Text.empty() && Text[0] == '[') {
    const size_t Close = Text.find(']');
    if (Close == std::string::npos || Close + 1 >= Text.size() || Text[Close + 1] != ':') {
      Why = "\"" + Text + "\" is not [IPv6]:PORT";
      return false;
    }
    Host = Text.substr(1, Close - 1);
    PortText = Text.substr(Close + 2);
  } else {
    // Without brackets exactly one colon is allowed. For "::1:2217" the first and last colons
    // differ, so a bare IPv6 address is refused rather than split in the wrong place.
    const size_t Colon = Text.rfind(':');
    if (Colon == std::string::npos || Text.find(':') != Colon) {
      Why = "\"" + Text + "\" is not HOST:PORT (an IPv6 address goes in brackets: [::1]:2217)";
      return false;
    }
    Host = Text.substr(0, Colon);
    PortText = Text.substr(Colon + 1);
  }
  long Number = 0;
  // ":2217" and "[]:2217" both leave Host empty.
  if (Host.empty()) {
    Why = "\"" + Text + "\" names no host";
    return false;
  }
  if (!ParseNumber(PortText, 10, 1, 65535, Number)) {
    Why = "\"" + PortText + "\" is not a port number (1-65535)";
    return false;
  }
  Port = static_cast<uint16_t>(Number);
  return true;
}

TTtyParse ParseTtyOptions(const std::vector<std::string>& Arguments) {
  TTtyParse Result;
  TTtyOptions& O = Result.Options;
  std::vector<std::string> Positional;
  // Fail stores the words and returns a copy of Result, so each error return fits on one line.
  auto Fail = [&](const std::string& Words) {
    Result.Error = Words;
    return Result;
  };
  for (size_t I = 0; I < Arguments.size(); ++I) {
    std::string Name = Arguments[I];
    std::string Value;
    bool HasValue = false;
    // Only long options are split, at the first '=': "--break=500" gives the name --break and the
    // value 500. Positionals and -h are never split.
    if (Name.rfind("--", 0) == 0 && Name.find('=') != std::string::npos) {
      Value = Name.substr(Name.find('=') + 1);
      Name = Name.substr(0, Name.find('='));
      HasValue = true;
    }
    auto TakeValue = [&]() -> bool {
      if (HasValue) return true;
      if (I + 1 >= Arguments.size()) return false;
      Value = Arguments[++I];
      return true;
    };
    const bool Flag = Name == "--help" || Name == "-h" || Name == "--version" || Name == "--raw" ||
                      Name == "--tls" || Name == "--insecure";
    // "--raw=1" is an error rather than a value that is silently ignored.
    if (Flag && HasValue) return Fail(Name + " takes no value");
    if (Name == "--help" || Name == "-h") {
      O.Help = true;
    } else if (Name == "--version") {
      O.Version = true;
    } else if (Name == "--raw") {
      O.Raw = true;
    } else if (Name == "--tls") {
      O.Tls = true;
    } else if (Name == "--insecure") {
      O.Insecure = true;
    } else if (Name == "--cert" || Name == "--key" || Name == "--ca" || Name == "--group" ||
               Name == "--parity" || Name == "--databits" || Name == "--dtr" || Name == "--rts" ||
               Name == "--break" || Name == "--mode") {
      // An empty inline value, as in "--cert=", counts as missing.
      if (!TakeValue() || Value.empty()) return Fail(Name + " needs a value");
      long Number = 0;
      if (Name == "--cert") {
        O.Certificate = Value;
      } else if (Name == "--key") {
        O.Key = Value;
      } else if (Name == "--ca") {
        O.Authority = Value;
      } else if (Name == "--group") {
        O.Group = Value;
      } else if (Name == "--parity") {
        O.Parity = ParityCode(Value);
        if (!O.Parity) return Fail("--parity takes none, odd, even, mark or space, not \"" + Value + "\"");
      } else if (Name == "--databits") {
        if (!ParseNumber(Value, 10, 5, 8, Number)) return Fail("--databits takes 5, 6, 7 or 8, not \"" + Value + "\"");
        O.DataBits = static_cast<uint8_t>(Number);
      } else if (Name == "--dtr" || Name == "--rts") {
        const std::optional<bool> Level = OnOff(Value);
        if (!Level) return Fail(Name + " takes on or off, not \"" + Value + "\"");
        (Name == "--dtr" ? O.Dtr : O.Rts) = Level;
      } else if (Name == "--break") {
        if (!ParseNumber(Value, 10, 1, 10000, Number))
          return Fail("--break takes milliseconds from 1 to 10000, not \"" + Value + "\"");
        O.BreakMs = static_cast<int>(Number);
      } else if (Name == "--mode") {
        if (!ParseNumber(Value, 8, 0, 0777, Number)) return Fail("--mode takes octal permissions such as 0660, not \"" + Value + "\"");
        O.Mode = static_cast<unsigned>(Number);
      }
    } else if (Name.size() > 1 && Name[0] == '-') {
      return Fail("unknown option " + Name);
    } else {
      Positional.push_back(Name);
    }
  }
  // Help and version need no endpoint or link, but a bad option given before them has already
  // failed above.
  if (O.Help || O.Version) return Result;
  if (Positional.size() != 2) return Fail("expected HOST:PORT and LINK");
  std::string Why;
  if (!ParseEndpoint(Positional[0], O.Host, O.Port, Why)) return Fail(Why);
  O.Link = Positional[1];
  // Refused when exactly one of the two is given.
  if (O.Certificate.empty() != O.Key.empty()) return Fail("--cert and --key go together");
  if (!O.Tls && (!O.Certificate.empty() || !O.Authority.empty() || O.Insecure))
    return Fail("--cert, --key, --ca and --insecure need --tls");
  if (O.Insecure && !O.Authority.empty()) return Fail("--insecure and --ca exclude each other");
  // These are optionals, so being given counts, not the value: --dtr off with --raw fails just as
  // --dtr on does.
  if (O.Raw && (O.DataBits || O.Parity || O.Dtr || O.Rts))
    return Fail("--raw carries no line settings: --databits, --parity, --dtr and --rts need RFC 2217");
  return Result;
}

std::string TtyHelpText() {
  return R"(Usage: quillan-tty [OPTION]... HOST:PORT LINK
A serial device on this machine for a serial port shared over the network:
opens a pseudo-terminal, makes LINK a symbolic link to it, and connects it to
HOST:PORT, an RFC 2217 port (Quillan's RFC2217Port, ser2net's rfc2217).
HOST is a name, an IPv4 address or an IPv6 address in brackets ([::1]:2217).

Every change of speed, stop bits and flow control (RTS/CTS, XON/XOFF) that a
program makes on LINK is sent to the server at once; a setting the server
refuses shows on LINK as the one in force. A pseudo-terminal keeps no parity
and no data bits other than 8, and DTR, RTS and BREAK set on it never reach
this program: give those below, and send SIGUSR1 for a BREAK.

When the connection is lost, LINK stays and the program on it sees no
hang-up; quillan-tty connects again, waiting 0.5 s at first and up to 30 s,
and sends the line settings again. Up to 64 kB written meanwhile are sent on
return; more are dropped and counted.

  --raw              a plain TCP port: bytes as they are, no line settings
  --tls              TLS to the server (Quillan's TLSPort)
  --ca FILE          check the server's certificate against the CAs in FILE
                     (default: the system's CAs and the host name)
  --insecure         do not check the server's certificate
  --cert FILE        the client certificate (PEM) for a server that asks
  --key FILE         its private key (PEM, without a pass phrase)
  --databits N       data bits sent at each connect: 5, 6, 7 or 8
  --parity P         parity sent at each connect: none, odd, even, mark, space
  --dtr on|off       the DTR level sent at each connect
  --rts on|off       the RTS level sent at each connect
  --break MS         length of the BREAK that SIGUSR1 sends (default 250)
  --mode MODE        permissions of the device LINK names (octal, e.g. 0660)
  --group GROUP      group of the device LINK names (e.g. dialout)
  --help             this text
  --version          the version

An existing LINK that is not a stale link of this program is not replaced.
SIGTERM and SIGINT remove LINK and end the program; SIGHUP connects again at
once. Losses and returns are told on standard error.

Exit status: 0 ended by SIGTERM or SIGINT (or --help, --version); 1 LINK, the
pseudo-terminal or a TLS file could not be set up; 2 a bad command line.
)";
}

}  // namespace quillan
