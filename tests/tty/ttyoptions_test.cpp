// quillan-tty's command line: what is taken, and the words for what is not.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/names.h"
#include "tty/ttyoptions.h"

using namespace quillan;

namespace {

// One endpoint text and what ParseEndpoint should give; a null Host marks a text that must be
// refused with words.
struct EndpointCase {
  const char* Name;
  const char* Text;
  const char* Host;  // nullptr: refused
  int Port;
};

// An IPv6 address needs brackets, so an unbracketed ::1:2217 is refused; the port must be plain
// digits from 1 to 65535, so 0, 65536, a sign or a name fail, as do an empty host or port.
const EndpointCase kEndpointCases[] = {
    {"Name", "bridge.example:2217", "bridge.example", 2217},
    {"Ipv4", "127.0.0.1:1", "127.0.0.1", 1},
    {"Ipv6", "[::1]:65535", "::1", 65535},
    {"Ipv6Scoped", "[fe80::1%eth0]:2217", "fe80::1%eth0", 2217},
    {"Ipv6WithoutBrackets", "::1:2217", nullptr, 0},
    {"NoPort", "bridge", nullptr, 0},
    {"EmptyPort", "bridge:", nullptr, 0},
    {"PortZero", "bridge:0", nullptr, 0},
    {"PortTooBig", "bridge:65536", nullptr, 0},
    {"PortNotANumber", "bridge:telnet", nullptr, 0},
    {"PortSigned", "bridge:+23", nullptr, 0},
    {"NoHost", ":2217", nullptr, 0},
    {"UnclosedBracket", "[::1:2217", nullptr, 0},
    {"BracketWithoutPort", "[::1]", nullptr, 0},
};

class EndpointTest : public ::testing::TestWithParam<EndpointCase> {};

TEST_P(EndpointTest, TakesHostAndPortOrSaysWhy) {
  const EndpointCase& Case = GetParam();
  std::string Host, Why;
  uint16_t Port = 0;
  // Port is a uint16_t, so the upper bound 65535 from the Ipv6 row must fit exactly.
  const bool Taken = ParseEndpoint(Case.Text, Host, Port, Why);
  // For refusals the exact words are not fixed, only that some are given.
  EXPECT_EQ(Taken, Case.Host != nullptr) << Why;
  if (Case.Host) {
    EXPECT_EQ(Host, Case.Host);
    EXPECT_EQ(Port, Case.Port);
  } else {
    EXPECT_FALSE(Why.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Table, EndpointTest, ::testing::ValuesIn(kEndpointCases), CaseName());

// An argument list and a part of the error expected from it; a null ErrorPart means the list must
// parse with no error.
struct CommandCase {
  const char* Name;
  std::vector<std::string> Arguments;
  const char* ErrorPart;  // nullptr: taken
};

// Options come before or after the two positional words and take their value as the next word or
// after '=', as --rts=off does; --help and --version alone need no HOST:PORT or LINK.
const CommandCase kCommandCases[] = {
    {"Plain", {"h:1", "/tmp/x"}, nullptr},
    {"EveryOption",
     {"--tls", "--ca", "ca.crt", "--cert", "c.crt", "--key", "c.key", "--parity", "even", "--databits", "7",
      "--dtr", "on", "--rts=off", "--break", "500", "--mode", "0660", "--group", "dialout", "h:1", "/tmp/x"},
     nullptr},
    {"Raw", {"--raw", "h:1", "/tmp/x"}, nullptr},
    {"MissingLink", {"h:1"}, "expected HOST:PORT and LINK"},
    {"ThreeWords", {"h:1", "/tmp/x", "more"}, "expected HOST:PORT and LINK"},
    {"Unknown", {"--baud", "h:1", "/tmp/x"}, "unknown option --baud"},
    {"ValueMissing", {"h:1", "/tmp/x", "--mode"}, "--mode needs a value"},
    {"BadParity", {"--parity", "high", "h:1", "/tmp/x"}, "--parity takes"},
    {"BadDataBits", {"--databits", "9", "h:1", "/tmp/x"}, "--databits takes"},
    {"BadLevel", {"--dtr", "high", "h:1", "/tmp/x"}, "--dtr takes on or off"},
    {"BadMode", {"--mode", "0999", "h:1", "/tmp/x"}, "--mode takes octal"},
    {"BadBreak", {"--break", "0", "h:1", "/tmp/x"}, "--break takes"},
    {"CertWithoutKey", {"--tls", "--cert", "c.crt", "h:1", "/tmp/x"}, "--cert and --key go together"},
    {"CaWithoutTls", {"--ca", "ca.crt", "h:1", "/tmp/x"}, "need --tls"},
    {"InsecureAndCa", {"--tls", "--insecure", "--ca", "ca.crt", "h:1", "/tmp/x"}, "exclude each other"},
    {"RawWithLineSettings", {"--raw", "--parity", "odd", "h:1", "/tmp/x"}, "--raw carries no line settings"},
    {"FlagWithValue", {"--raw=1", "h:1", "/tmp/x"}, "--raw takes no value"},
    {"HelpAlone", {"--help"}, nullptr},
    {"VersionAlone", {"--version"}, nullptr},
};

class CommandTest : public ::testing::TestWithParam<CommandCase> {};

TEST_P(CommandTest, TakenOrRefusedInWords) {
  const CommandCase& Case = GetParam();
  // Errors are matched by a part of their text, so wording around that part may change without
  // breaking the table.
  const TTtyParse Parse = ParseTtyOptions(Case.Arguments);
  if (!Case.ErrorPart) {
    EXPECT_EQ(Parse.Error, "");
  } else {
    EXPECT_NE(Parse.Error.find(Case.ErrorPart), std::string::npos) << Parse.Error;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, CommandTest, ::testing::ValuesIn(kCommandCases), CaseName());

TEST(TtyCommandTest, EveryOptionLandsInItsField) {
  // Index 1 is the EveryOption row; reordering the table would point this test at another row.
  const TTtyParse Parse = ParseTtyOptions(kCommandCases[1].Arguments);
  const TTtyOptions& O = Parse.Options;
  EXPECT_TRUE(O.Tls);
  EXPECT_EQ(O.Authority, "ca.crt");
  EXPECT_EQ(O.Certificate, "c.crt");
  EXPECT_EQ(O.Key, "c.key");
  // even becomes 3, the parity value sent to the server.
  EXPECT_EQ(O.Parity, std::optional<uint8_t>(3));
  EXPECT_EQ(O.DataBits, std::optional<uint8_t>(7));
  EXPECT_EQ(O.Dtr, std::optional<bool>(true));
  EXPECT_EQ(O.Rts, std::optional<bool>(false));
  EXPECT_EQ(O.BreakMs, 500);
  // The mode word is read as octal, so 0660 lands as the octal number.
  EXPECT_EQ(O.Mode, std::optional<unsigned>(0660));
  EXPECT_EQ(O.Group, "dialout");
  // h:1 splits into host h and port 1.
  EXPECT_EQ(O.Host, "h");
  EXPECT_EQ(O.Port, 1);
  EXPECT_EQ(O.Link, "/tmp/x");
}

}  // namespace
