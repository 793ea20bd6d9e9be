// The metrics page from plain values: both text formats, escaping, the choice
// of format from an Accept header, what the bridge's snapshot becomes, and
// the metrics address of the settings file.

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <utility>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "metrics/bridgemetrics.h"
#include "metrics/exposition.h"
#include "metrics/listenaddress.h"
#include "tests/support/httpclient.h"
#include "tests/support/names.h"

using namespace quillan;

namespace {

using F = TExpositionFormat;

// --- Rendering ---

struct RenderCase {
  // The case's name, which CaseName() turns into the instance's test name, so it must be unique in
  // the table.
  const char* Name;
  // Families are rendered in the order given; an empty list is a case of its own, since it gives
  // no text at all in Prometheus text but still the closing "# EOF\n" in OpenMetrics.
  std::vector<TMetricFamily> Families;
  F Format;
  // The whole expected page, compared byte for byte, so a changed order of lines or a missing
  // final line feed fails.
  const char* Page;
};

class RenderTest : public ::testing::TestWithParam<RenderCase> {};

TEST_P(RenderTest, WritesThePage) {
  EXPECT_EQ(RenderExposition(GetParam().Families, GetParam().Format), GetParam().Page);
}

// A counter with a unit and one sample; each sample is written as {labels, value}, and an empty
// label list gives a bare name with no braces, as in "quillan_sent_bytes_total 5".
const TMetricFamily SentBytes{"quillan_sent_bytes_total", TMetricType::Counter, "bytes", "Bytes sent.", {{{}, 5}}};
// A gauge with no unit, so no UNIT line is expected for it in either format.
const TMetricFamily Clients{"quillan_clients_connected", TMetricType::Gauge, "", "Clients now.", {{{}, 3}}};
// An Info family with one label and value 1: Prometheus text declares it a gauge under its full
// name, while OpenMetrics declares it as info under the name without "_info" ("quillan") and keeps
// "quillan_info" on the sample.
const TMetricFamily Build{"quillan_info", TMetricType::Info, "", "The build.", {{{{"version", "1.4e"}}, 1}}};
// Two labelled samples whose order must survive rendering; the second has the value 0 and must
// still get its own line.
const TMetricFamily Lost{"quillan_lost_bytes_total",
                         TMetricType::Counter,
                         "bytes",
                         "Lost.",
                         {{{{"reason", "overflow"}}, 7}, {{{"reason", "device_gone"}}, 0}}};
// Help and a label value that hold backslash, quote and line feed, plus an empty label value,
// which is still written as port="".
const TMetricFamily Escaped{"quillan_info",
                            TMetricType::Info,
                            "",
                            "Say \"hi\" \\ twice\nplease.",
                            {{{{"device", "C:\\dev\"q\"\nx"}, {"port", ""}}, 1}}};
// The two ends of int64_t, so values must be printed as whole decimal integers with no float form,
// exponent or overflow at either end.
const TMetricFamily Extremes{"quillan_level",
                             TMetricType::Gauge,
                             "",
                             "Extremes.",
                             {{{{"end", "low"}}, std::numeric_limits<int64_t>::min()},
                              {{{"end", "high"}}, std::numeric_limits<int64_t>::max()}}};

// Beyond the shown comments, these cases fix the line order: Prometheus text puts HELP before TYPE
// and never writes UNIT, while OpenMetrics writes TYPE, then UNIT when there is one, then HELP,
// and ends every page, even an empty one, with "# EOF".
const RenderCase kRenderCases[] = {
    {"NothingPrometheus", {}, F::PrometheusText, ""},
    {"NothingOpenMetrics", {}, F::OpenMetrics, "# EOF\n"},
    {"CounterPrometheus", {SentBytes}, F::PrometheusText,
     "# HELP quillan_sent_bytes_total Bytes sent.\n# TYPE quillan_sent_bytes_total counter\n"
     "quillan_sent_bytes_total 5\n"},
    // The family is named without "_total"; the sample keeps it; the unit is
    // the family name's last word.
    {"CounterOpenMetrics", {SentBytes}, F::OpenMetrics,
     "# TYPE quillan_sent_bytes counter\n# UNIT quillan_sent_bytes bytes\n# HELP quillan_sent_bytes Bytes sent.\n"
     "quillan_sent_bytes_total 5\n# EOF\n"},
    {"GaugeAndCounterPrometheus", {Clients, SentBytes}, F::PrometheusText,
     "# HELP quillan_clients_connected Clients now.\n# TYPE quillan_clients_connected gauge\n"
     "quillan_clients_connected 3\n"
     "# HELP quillan_sent_bytes_total Bytes sent.\n# TYPE quillan_sent_bytes_total counter\n"
     "quillan_sent_bytes_total 5\n"},
    {"GaugeOpenMetrics", {Clients}, F::OpenMetrics,
     "# TYPE quillan_clients_connected gauge\n# HELP quillan_clients_connected Clients now.\n"
     "quillan_clients_connected 3\n# EOF\n"},
    {"InfoPrometheusIsAGauge", {Build}, F::PrometheusText,
     "# HELP quillan_info The build.\n# TYPE quillan_info gauge\nquillan_info{version=\"1.4e\"} 1\n"},
    {"InfoOpenMetrics", {Build}, F::OpenMetrics,
     "# TYPE quillan info\n# HELP quillan The build.\nquillan_info{version=\"1.4e\"} 1\n# EOF\n"},
    {"LabelledSamplesInOrder", {Lost}, F::PrometheusText,
     "# HELP quillan_lost_bytes_total Lost.\n# TYPE quillan_lost_bytes_total counter\n"
     "quillan_lost_bytes_total{reason=\"overflow\"} 7\nquillan_lost_bytes_total{reason=\"device_gone\"} 0\n"},
    // Label values escape backslash, quote and line feed in both formats; HELP
    // escapes backslash and line feed, and the quote only in OpenMetrics.
    {"EscapingPrometheus", {Escaped}, F::PrometheusText,
     "# HELP quillan_info Say \"hi\" \\\\ twice\\nplease.\n# TYPE quillan_info gauge\n"
     "quillan_info{device=\"C:\\\\dev\\\"q\\\"\\nx\",port=\"\"} 1\n"},
    {"EscapingOpenMetrics", {Escaped}, F::OpenMetrics,
     "# TYPE quillan info\n# HELP quillan Say \\\"hi\\\" \\\\ twice\\nplease.\n"
     "quillan_info{device=\"C:\\\\dev\\\"q\\\"\\nx\",port=\"\"} 1\n# EOF\n"},
    {"WholeRangeOfValues", {Extremes}, F::PrometheusText,
     "# HELP quillan_level Extremes.\n# TYPE quillan_level gauge\n"
     "quillan_level{end=\"low\"} -9223372036854775808\nquillan_level{end=\"high\"} 9223372036854775807\n"},
};
// Each row of kRenderCases becomes one WritesThePage test named by its Name.
INSTANTIATE_TEST_SUITE_P(Pages, RenderTest, ::testing::ValuesIn(kRenderCases), CaseName());

TEST(EscapeLabelValueTest, LeavesOtherBytesAlone) {
  // Only backslash, quote and line feed are special: the UTF-8 bytes of an accented letter, a tab
  // and an apostrophe pass through unchanged.
  EXPECT_EQ(EscapeLabelValue("/dev/serial/by-id/usb-FTDI_A1B2 \xc3\xa9\t'"), "/dev/serial/by-id/usb-FTDI_A1B2 \xc3\xa9\t'");
  // Worked example: the three input bytes backslash, quote, line feed become six, a backslash, a
  // backslash, a backslash, a quote, a backslash and the letter n.
  EXPECT_EQ(EscapeLabelValue("\\\"\n"), "\\\\\\\"\\n");
}

// --- The format an Accept header asks for ---

struct AcceptCase {
  const char* Name;
  // The whole Accept header value; an empty string stands for a request that sent no Accept
  // header.
  const char* Accept;
  F Format;
};

class NegotiateTest : public ::testing::TestWithParam<AcceptCase> {};

TEST_P(NegotiateTest, PicksTheFormat) {
  // The header is streamed on failure so the failing case is shown with its text.
  EXPECT_EQ(NegotiateExposition(GetParam().Accept), GetParam().Format) << GetParam().Accept;
}

const AcceptCase kAcceptCases[] = {
    {"NoHeader", "", F::PrometheusText},
    {"Anything", "*/*", F::PrometheusText},
    {"PlainText", "text/plain", F::PrometheusText},
    {"PlainTextVersion", "text/plain; version=0.0.4", F::PrometheusText},
    {"OpenMetricsAlone", "application/openmetrics-text", F::OpenMetrics},
    {"OpenMetricsVersion", "application/openmetrics-text; version=1.0.0; charset=utf-8", F::OpenMetrics},
    {"OpenMetricsOldVersion", "application/openmetrics-text;version=0.0.1", F::OpenMetrics},
    {"OpenMetricsUnknownVersion", "application/openmetrics-text; version=2.0.0", F::PrometheusText},
    {"WhatPrometheusSends",
     "application/openmetrics-text;version=1.0.0,application/openmetrics-text;version=0.0.1;q=0.75,"
     "text/plain;version=0.0.4;q=0.5,*/*;q=0.1",
     F::OpenMetrics},
    {"TextPreferred", "application/openmetrics-text;q=0.3, text/plain;q=0.9", F::PrometheusText},
    {"OpenMetricsPreferred", "text/plain;q=0.2, application/openmetrics-text;q=0.8", F::OpenMetrics},
    {"EqualQualityTakesOpenMetrics", "text/plain, application/openmetrics-text", F::OpenMetrics},
    {"RefusedOpenMetrics", "application/openmetrics-text;q=0", F::PrometheusText},
    {"CaseAndBlanks", "  Application/OpenMetrics-Text ; Version=\"1.0.0\" ", F::OpenMetrics},
    {"BadQualityIgnored", "application/openmetrics-text;q=high, text/plain", F::PrometheusText},
    {"OtherTypesOnly", "application/json", F::PrometheusText},
};
// Each Accept row becomes one PicksTheFormat test.
INSTANTIATE_TEST_SUITE_P(Headers, NegotiateTest, ::testing::ValuesIn(kAcceptCases), CaseName());

TEST(ContentTypeTest, NamesTheFormatAndItsVersion) {
  // Both types carry the version and charset; the OpenMetrics version named here is one that
  // negotiation accepts.
  EXPECT_EQ(ExpositionContentType(F::PrometheusText), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(ExpositionContentType(F::OpenMetrics), "application/openmetrics-text; version=1.0.0; charset=utf-8");
}

// --- What the bridge's snapshot becomes ---

TBridgeSnapshot DistinctSnapshot() {
  // Every field gets its own value, most of them a distinct number from 3 up, so a sample wired to
  // the wrong field shows as a wrong number rather than passing by coincidence.
  TBridgeSnapshot S;
  S.SessionRunning = true;
  // A false flag must come out as 0 and a true one as 1.
  S.DeviceOpen = false;
  S.Clients = 3;
  S.Listeners = 5;
  S.DialsConnected = 6;
  S.QueuedBytes = 4;
  TBridgeTotals& T = S.Totals;
  T.ConnectionsAccepted = 11;
  T.ChunksRefusedBanList = 12;
  T.ChunksRefusedStrictlyOne = 13;
  T.BytesToDevice = 14;
  T.ChunksToDevice = 15;
  T.BytesFromDevice = 16;
  T.ChunksFromDevice = 17;
  T.BytesToClients = 18;
  T.BytesLostOverflow = 19;
  T.BytesLostDeviceGone = 20;
  T.Errors = 21;
  // Stored as a plain value and expected back unchanged as a gauge-like sample, not as a count.
  T.LastErrorCode = 10054;
  T.DeviceOpens = 23;
  T.DeviceLosses = 24;
  T.HolderChanges = 25;
  T.DialAttempts = 26;
  T.ListenerBytesDropped = 27;
  S.DeviceAway = true;
  // 26999 ms is expected as 26 seconds: the milliseconds are cut down to whole seconds, not
  // rounded, which would give 27.
  S.DeviceAwayMs = 26999;
  S.Version = "1.4e";
  // Quotes in the device path check that snapshot text goes through label escaping.
  S.Device = "/dev/tty\"Q\"";
  // The numeric port ends up as the label text "2323" of the info sample.
  S.Port = 2323;
  return S;
}

// Every field of the snapshot reaches its own sample.
TEST(BridgeMetricsTest, EachFieldHasItsSample) {
  // Keys are each sample's name with its labels as written on the page, values the sample text;
  // clients and listeners share one family told apart by the role label, and the two refusal and
  // two loss reasons each share one.
  const std::map<std::string, std::string> Expected = {
      {"quillan_info{version=\"1.4e\",device=\"/dev/tty\\\"Q\\\"\",port=\"2323\"}", "1"},
      {"quillan_session_running", "1"},
      {"quillan_device_open", "0"},
      {"quillan_device_away", "1"},
      {"quillan_device_away_seconds_total", "26"},
      {"quillan_clients_connected{role=\"client\"}", "3"},
      {"quillan_clients_connected{role=\"listener\"}", "5"},
      {"quillan_dials_connected", "6"},
      {"quillan_transmit_queue_bytes", "4"},
      {"quillan_connections_accepted_total", "11"},
      {"quillan_chunks_refused_total{reason=\"ban_list\"}", "12"},
      {"quillan_chunks_refused_total{reason=\"strictly_one\"}", "13"},
      {"quillan_device_sent_bytes_total", "14"},
      {"quillan_device_sent_chunks_total", "15"},
      {"quillan_device_received_bytes_total", "16"},
      {"quillan_device_received_chunks_total", "17"},
      {"quillan_clients_sent_bytes_total", "18"},
      {"quillan_lost_bytes_total{reason=\"overflow\"}", "19"},
      {"quillan_lost_bytes_total{reason=\"device_gone\"}", "20"},
      {"quillan_errors_total", "21"},
      {"quillan_last_error_code", "10054"},
      {"quillan_device_opens_total", "23"},
      {"quillan_device_losses_total", "24"},
      {"quillan_access_holder_changes_total", "25"},
      {"quillan_dial_attempts_total", "26"},
      {"quillan_listener_dropped_bytes_total", "27"},
  };
  // The whole map is compared, so a missing sample or a changed value fails the test.
  EXPECT_EQ(PageSamples(RenderExposition(BridgeMetricFamilies(DistinctSnapshot()), F::PrometheusText)), Expected);
}

// The naming rules scrapers and their linters hold pages to.
TEST(BridgeMetricsTest, NamesFollowTheConventions) {
  for (const TMetricFamily& Family : BridgeMetricFamilies(DistinctSnapshot())) {
    SCOPED_TRACE(Family.Name);
    // rfind with a start of 0 looks only at position 0, so this checks the prefix without scanning
    // the rest of the name.
    EXPECT_EQ(Family.Name.rfind("quillan_", 0), 0u);
    // Only lower-case letters and underscores are allowed, so digits and upper case both fail.
    EXPECT_EQ(Family.Name.find_first_not_of("abcdefghijklmnopqrstuvwxyz_"), std::string::npos);
    // The size check keeps substr in range and means a name that is only "_total" does not count;
    // the next line makes "_total" and the counter type go together both ways.
    const bool Total = Family.Name.size() > 6 && Family.Name.substr(Family.Name.size() - 6) == "_total";
    EXPECT_EQ(Total, Family.Type == TMetricType::Counter);
    if (!Family.Unit.empty()) {
      // For example the unit "bytes" must appear as "_bytes" in "quillan_device_sent_bytes_total".
      EXPECT_NE(Family.Name.find("_" + Family.Unit), std::string::npos);
    }
    EXPECT_FALSE(Family.Help.empty());
    // A family with no samples would give HELP and TYPE lines with nothing under them, so each
    // must have at least one.
    EXPECT_FALSE(Family.Samples.empty());
  }
}

// --- The metrics address ---

struct AddressCase {
  const char* Name;
  const char* Text;
  bool Valid;
  // An empty host means every IPv4 address, shown as 0.0.0.0.
  const char* Host;
  uint16_t Port;
  const char* Shown;  // ListenAddressText, or a part of Why when not valid
};

class ListenAddressTest : public ::testing::TestWithParam<AddressCase> {};

TEST_P(ListenAddressTest, Parses) {
  const AddressCase& Case = GetParam();
  TListenAddress Address;
  std::string Why;
  // Address and Why are filled by the call; Why is streamed so a wrong verdict shows its reason.
  ASSERT_EQ(ParseListenAddress(Case.Text, Address, Why), Case.Valid) << Why;
  if (Case.Valid) {
    // Compared as a whole address, host text and port together.
    EXPECT_EQ(Address, (TListenAddress{Case.Host, Case.Port}));
    EXPECT_EQ(ListenAddressText(Address), Case.Shown);
  } else {
    EXPECT_NE(Why.find(Case.Shown), std::string::npos) << Why;
  }
}

const AddressCase kAddressCases[] = {
    {"AddressAndPort", "127.0.0.1:9771", true, "127.0.0.1", 9771, "127.0.0.1:9771"},
    {"Blanks", " \t127.0.0.5:80 ", true, "127.0.0.5", 80, "127.0.0.5:80"},
    {"ColonPort", ":9771", true, "", 9771, "0.0.0.0:9771"},
    {"PortAlone", "9771", true, "", 9771, "0.0.0.0:9771"},
    {"Localhost", "localhost:9100", true, "127.0.0.1", 9100, "127.0.0.1:9100"},
    {"Any", "0.0.0.0:65535", true, "0.0.0.0", 65535, "0.0.0.0:65535"},
    {"IPv6", "[::1]:9771", true, "::1", 9771, "[::1]:9771"},
    {"IPv6Any", "[::]:1", true, "::", 1, "[::]:1"},
    {"PortZero", "127.0.0.1:0", false, "", 0, "\"0\" is not a port"},
    {"PortTooHigh", "65536", false, "", 0, "\"65536\" is not a port"},
    {"PortMissing", "127.0.0.1:", false, "", 0, "\"\" is not a port"},
    {"PortNotANumber", "127.0.0.1:http", false, "", 0, "\"http\" is not a port"},
    {"NegativePort", ":-1", false, "", 0, "\"-1\" is not a port"},
    {"HostName", "metrics.example:9771", false, "", 0, "\"metrics.example\" is not an IPv4 address"},
    {"IPv4OutOfRange", "256.0.0.1:9771", false, "", 0, "is not an IPv4 address"},
    {"IPv6WithoutBrackets", "::1:9771", false, "", 0, "is not an IPv4 address"},
    {"IPv6WithoutPort", "[::1]", false, "", 0, "in brackets before the port"},
    {"IPv6Wrong", "[1.2.3.4]:80", false, "", 0, "is not an IPv6 address"},
};
// Each address row becomes one Parses test.
INSTANTIATE_TEST_SUITE_P(Settings, ListenAddressTest, ::testing::ValuesIn(kAddressCases), CaseName());

// The address a bound socket has, as the start line names it. The socket on
// every address is bound in a child process inside a network namespace of
// its own, so that nothing listens on the machine's own addresses.
TEST(BoundAddressTest, NamesWhatTheSocketIsBoundTo) {
  int Pipe[2];
  // The child's answer comes back through this pipe, since a forked child's test results do not
  // reach the parent's gtest.
  ASSERT_EQ(::pipe(Pipe), 0);
  const pid_t Child = ::fork();
  ASSERT_GE(Child, 0);
  if (Child == 0) {
    ::close(Pipe[0]);
    std::string Seen = "no namespace";
    // unshare gives the child a fresh network namespace, so the fixed port 9773 cannot clash with
    // anything on the machine; if it fails, the marker text tells the parent to skip.
    if (::unshare(CLONE_NEWNET) == 0) {
      const int Fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const int Off = 0;
      ::setsockopt(Fd, IPPROTO_IPV6, IPV6_V6ONLY, &Off, sizeof Off);
      sockaddr_in6 Any{};
      Any.sin6_family = AF_INET6;
      Any.sin6_port = htons(9773);
      Any.sin6_addr = in6addr_any;
      Seen = ::bind(Fd, reinterpret_cast<sockaddr*>(&Any), sizeof Any) == 0 ? BoundAddressText(Fd) : "no bind";
    }
    // The write's result is kept only to satisfy the compiler.
    [[maybe_unused]] const ssize_t Written = ::write(Pipe[1], Seen.data(), Seen.size());
    ::_exit(0);
  }
  ::close(Pipe[1]);
  std::string Seen;
  char Block[256];
  // read returns 0 only once every write end is closed, which is why the parent closes its own
  // write end before this loop.
  for (ssize_t Got; (Got = ::read(Pipe[0], Block, sizeof Block)) > 0;) Seen.append(Block, size_t(Got));
  ::close(Pipe[0]);
  int Status = 0;
  ::waitpid(Child, &Status, 0);
  if (Seen == "no namespace") GTEST_SKIP() << "network namespaces cannot be made here";
  // The IPv6 any address must come back bracketed, with the port after the closing bracket.
  EXPECT_EQ(Seen, "[::]:9773");

  // A loopback socket of each family, on a port the system picks.
  for (const auto& [Family, Expected] : {std::pair{AF_INET, std::string("127.0.0.1:")}, std::pair{AF_INET6, std::string("[::1]:")}}) {
    const int Fd = ::socket(Family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(Fd, 0);
    sockaddr_storage Address{};
    // Set per family below, since bind must be given the size of the address type actually filled
    // in.
    socklen_t Length = 0;
    if (Family == AF_INET) {
      // sockaddr_storage is large enough for either family; the port stays 0, so bind picks a free
      // one.
      auto& V4 = reinterpret_cast<sockaddr_in&>(Address);
      V4.sin_family = AF_INET;
      V4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      Length = sizeof V4;
    } else {
      auto& V6 = reinterpret_cast<sockaddr_in6&>(Address);
      V6.sin6_family = AF_INET6;
      V6.sin6_addr = in6addr_loopback;
      Length = sizeof V6;
    }
    if (::bind(Fd, reinterpret_cast<sockaddr*>(&Address), Length) != 0) {
      ::close(Fd);
      continue;  // no IPv6 on this machine
    }
    const std::string Text = BoundAddressText(Fd);
    // The port is not known beforehand, so only the prefix is checked here and the next line
    // checks that a port follows.
    EXPECT_EQ(Text.rfind(Expected, 0), 0u) << Text;
    EXPECT_GT(Text.size(), Expected.size()) << Text;
    ::close(Fd);
  }
}

}  // namespace
