// The real program's metrics page: its counters against the bytes that
// really went through, its gauges as clients and the device come and go,
// promtool's check, a real Prometheus scraping it and answering the queries
// of docs/metrics.md, and requests meant to harm it while a bridge client is served.

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>

#include <algorithm>
#include <cerrno>
#include <random>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/e2e/e2e_fixture.h"
#include "tests/support/httpclient.h"
#include "tests/support/names.h"

namespace {

std::string RandomBytes(size_t Count, unsigned Seed) {
  std::mt19937 Random(Seed);
  std::string Bytes(Count, '\0');
  for (char& Byte : Bytes) Byte = static_cast<char>(Random() & 0xff);
  return Bytes;
}

class MetricsE2ETest : public E2ETest {
protected:
  uint16_t MetricsPort = UnusedLoopbackPort();

  // Starts the program with its metrics page on 127.0.0.1:MetricsPort.
  void StartWithMetrics(std::map<std::string, std::string> General = {}) {
    General.emplace("Metrics", "127.0.0.1:" + std::to_string(MetricsPort));
    WriteSettings(General);
    StartProgram();
    ASSERT_TRUE(WaitUntil([&] { return PortListening(MetricsPort); }, 10000)) << Program->Output();
  }
  std::string Page() { return HttpGet(MetricsPort, "/metrics").Body; }
  // Waits until Sample reads Value; false (and the page in the failure) when it never did.
  ::testing::AssertionResult Reads(const std::string& Sample, long long Value, int TimeoutMs = 5000) {
    std::string Last;
    if (WaitUntil([&] { return SampleValue(Last = Page(), Sample) == Value; }, TimeoutMs))
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << Sample << " is not " << Value << " in\n" << Last;
  }
  // A client's N bytes to the device, the device's M bytes back to it.
  void PassBytes(TLoopbackPeer& Client, size_t N, size_t M) {
    const std::string Request = RandomBytes(N, 1);
    ASSERT_TRUE(Client.Send(Request, 5000));
    ASSERT_TRUE(Device->ReadExactly(N, 10000) == Request) << Page() << Program->Output();
    const std::string Answer = RandomBytes(M, 2);
    ASSERT_TRUE(Device->WriteAll(Answer, 10000));
    ASSERT_TRUE(Client.ReadAtLeast(M, 10000));
    ASSERT_TRUE(Client.Received() == Answer) << Page();
    Client.ClearReceived();
  }
};

// --- What the counters and gauges say ---

TEST_F(MetricsE2ETest, CountersSayTheBytesThatWentThroughExactly) {
  StartWithMetrics();
  TLoopbackPeer Client(Port);
  ASSERT_TRUE(Client.IsOpen());
  ASSERT_NO_FATAL_FAILURE(PassBytes(Client, 48 * 1024 + 7, 40 * 1024 + 3));
  ASSERT_NO_FATAL_FAILURE(PassBytes(Client, 100, 50));
  const size_t N = 48 * 1024 + 7 + 100;
  const size_t M = 40 * 1024 + 3 + 50;
  EXPECT_TRUE(Reads("quillan_device_sent_bytes_total", N));
  EXPECT_TRUE(Reads("quillan_device_received_bytes_total", M));
  EXPECT_TRUE(Reads("quillan_clients_sent_bytes_total", M));
  const std::string Now = Page();
  EXPECT_GE(SampleValue(Now, "quillan_device_sent_chunks_total"), 2);
  EXPECT_GE(SampleValue(Now, "quillan_device_received_chunks_total"), 2);
  EXPECT_EQ(SampleValue(Now, "quillan_connections_accepted_total"), 1);
  EXPECT_EQ(SampleValue(Now, "quillan_clients_connected{role=\"client\"}"), 1);
  EXPECT_EQ(SampleValue(Now, "quillan_session_running"), 1);
  EXPECT_EQ(SampleValue(Now, "quillan_device_open"), 1);
  EXPECT_EQ(SampleValue(Now, "quillan_device_opens_total"), 1);
  EXPECT_EQ(SampleValue(Now, "quillan_transmit_queue_bytes"), 0);
  EXPECT_EQ(SampleValue(Now, "quillan_lost_bytes_total{reason=\"overflow\"}"), 0);
  EXPECT_EQ(SampleValue(Now, "quillan_errors_total"), 0);
  EXPECT_EQ(SampleValue(Now, "quillan_info{version=\"1.4e\",device=\"" + DeviceLink() + "\",port=\"" +
                                 std::to_string(Port) + "\"}"),
            1)
      << Now;
  StopProgram();
}

TEST_F(MetricsE2ETest, GaugesFollowClientsAndADeviceThatVanishesAndReturns) {
  StartWithMetrics();
  EXPECT_TRUE(Reads("quillan_session_running", 1));
  EXPECT_TRUE(Reads("quillan_device_open", 1));
  EXPECT_TRUE(Reads("quillan_clients_connected{role=\"client\"}", 0));
  auto First = std::make_unique<TLoopbackPeer>(Port);
  TLoopbackPeer Second(Port);
  EXPECT_TRUE(Reads("quillan_clients_connected{role=\"client\"}", 2));
  First.reset();
  EXPECT_TRUE(Reads("quillan_clients_connected{role=\"client\"}", 1));
  EXPECT_TRUE(Reads("quillan_connections_accepted_total", 2));

  EXPECT_TRUE(Reads("quillan_device_away", 0));
  Device->CloseMaster();
  EXPECT_TRUE(Reads("quillan_device_open", 0));
  EXPECT_TRUE(Reads("quillan_device_away", 1));
  EXPECT_TRUE(Reads("quillan_device_losses_total", 1));
  EXPECT_TRUE(Reads("quillan_session_running", 1));
  // Away for a second at least, counted while it lasts.
  EXPECT_TRUE(WaitUntil([&] { return SampleValue(Page(), "quillan_device_away_seconds_total") >= 1; }, 5000));
  Device = std::make_unique<TPtyPair>();
  LinkDevice();
  // The retry timer opens the device again within its 20000 ms period.
  EXPECT_TRUE(Reads("quillan_device_open", 1, 25000));
  EXPECT_TRUE(Reads("quillan_device_away", 0));
  EXPECT_TRUE(Reads("quillan_device_opens_total", 2));
  // The outage in the journal: how long, and what was lost meanwhile.
  std::string Err;
  EXPECT_TRUE(WaitForOutput(*Program, Err, " byte(s) lost while it was away\n")) << Err;
  EXPECT_TRUE(Contains(Err, ">COM1 back after ")) << Err;
  ASSERT_NO_FATAL_FAILURE(PassBytes(Second, 10, 10));
  EXPECT_TRUE(Reads("quillan_clients_connected{role=\"client\"}", 1));
  StopProgram();
}

// --- The page against the tools of the trade ---

// The program that a test needs, or why it is skipped.
std::string ToolOrWhy(const char* Name, std::string& Why) {
  const QString Path = QStandardPaths::findExecutable(QString::fromLatin1(Name));
  if (Path.isEmpty()) Why = std::string(Name) + " is not installed (Debian package prometheus; tools/test.sh installs it)";
  return Path.toStdString();
}

TEST_F(MetricsE2ETest, PagePassesPromtoolsCheck) {
  std::string Why;
  const std::string Promtool = ToolOrWhy("promtool", Why);
  if (Promtool.empty()) GTEST_SKIP() << Why;
  StartWithMetrics();
  TLoopbackPeer Client(Port);
  ASSERT_NO_FATAL_FAILURE(PassBytes(Client, 10, 10));
  QProcess Check;
  Check.setProcessChannelMode(QProcess::MergedChannels);
  Check.start(QString::fromStdString(Promtool), {"check", "metrics"});
  ASSERT_TRUE(Check.waitForStarted(10000));
  const std::string Text = Page();
  ASSERT_FALSE(Text.empty());
  Check.write(Text.data(), qint64(Text.size()));
  Check.closeWriteChannel();
  ASSERT_TRUE(Check.waitForFinished(30000));
  EXPECT_EQ(Check.exitCode(), 0) << Check.readAll().toStdString() << "\n" << Text;
  EXPECT_EQ(Check.readAll().toStdString(), "");
  StopProgram();
}

// The queries the metrics page of the documentation gives operators: one a
// line in its promql blocks, "#" lines being comments.
std::vector<std::string> DocumentedQueries() {
  std::vector<std::string> Queries;
  const std::string Page = ReadWholeFile(std::string(QUILLAN_SOURCE_DIR) + "/docs/metrics.md");
  size_t At = 0;
  while ((At = Page.find("```promql\n", At)) != std::string::npos) {
    At += 10;
    const size_t End = Page.find("```", At);
    for (const QString& Line : QString::fromStdString(Page.substr(At, End - At)).split('\n')) {
      const QString Query = Line.trimmed();
      if (!Query.isEmpty() && !Query.startsWith('#')) Queries.push_back(Query.toStdString());
    }
    At = End;
  }
  return Queries;
}

// A Prometheus server of the test's own, in its folder, on a loopback port,
// scraping one target every second. Ended by its PID with the test.
class TPrometheus {
public:
  TPrometheus(const std::string& Executable, const std::string& Folder, uint16_t Target) {
    WriteWholeFile(Folder + "prometheus.yml",
                   "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                   "scrape_configs:\n  - job_name: quillan\n    static_configs:\n      - targets: ['127.0.0.1:" +
                       std::to_string(Target) + "']\n");
    Process.setProcessChannelMode(QProcess::MergedChannels);
    Process.setWorkingDirectory(QString::fromStdString(Folder));
    Process.start(QString::fromStdString(Executable),
                  {QString::fromStdString("--config.file=" + Folder + "prometheus.yml"),
                   QString::fromStdString("--storage.tsdb.path=" + Folder + "data"),
                   QString::fromStdString("--web.listen-address=127.0.0.1:" + std::to_string(Port)),
                   "--log.level=warn"});
  }
  ~TPrometheus() {
    if (Process.state() == QProcess::NotRunning) return;
    Process.terminate();  // SIGTERM to its own PID
    if (!Process.waitForFinished(15000)) {
      Process.kill();
      Process.waitForFinished(5000);
    }
  }
  bool Ready() {
    return Process.state() != QProcess::NotRunning &&
           WaitUntil([&] { return HttpGet(Port, "/-/ready", "", 1000).Status == 200 || !Running(); }, 30000) &&
           Running();
  }
  bool Running() const { return Process.state() != QProcess::NotRunning; }
  std::string Output() { return Process.readAll().toStdString(); }
  // The values an instant query returns, as text; empty when none.
  std::vector<std::string> Query(const std::string& Expression, std::string* Answer = nullptr) {
    const THttpReply Reply = HttpGet(Port, "/api/v1/query?query=" + UrlEncoded(Expression), "", 3000);
    if (Answer) *Answer = std::to_string(Reply.Status) + " " + Reply.Body;
    std::vector<std::string> Values;
    const QJsonObject Root = QJsonDocument::fromJson(QByteArray::fromStdString(Reply.Body)).object();
    if (Root["status"].toString() != "success") return Values;
    for (const QJsonValue& Item : Root["data"].toObject()["result"].toArray())
      Values.push_back(Item.toObject()["value"].toArray().at(1).toString().toStdString());
    return Values;
  }
  // Waits until Expression gives exactly the one value Expected.
  bool QueryReads(const std::string& Expression, const std::string& Expected, std::string& Last) {
    return WaitUntil([&] { return Query(Expression, &Last) == std::vector<std::string>{Expected}; }, 30000);
  }

private:
  uint16_t Port = UnusedLoopbackPort();
  QProcess Process;
};

TEST_F(MetricsE2ETest, RealPrometheusScrapesTheCountsAndAnswersTheDocumentedQueries) {
  std::string Why;
  const std::string Executable = ToolOrWhy("prometheus", Why);
  if (Executable.empty()) GTEST_SKIP() << Why;
  const std::vector<std::string> Queries = DocumentedQueries();
  ASSERT_GE(Queries.size(), 5u) << "the promql blocks of docs/metrics.md are gone";

  StartWithMetrics();
  TLoopbackPeer Client(Port);
  ASSERT_NO_FATAL_FAILURE(PassBytes(Client, 3000, 2000));
  ASSERT_NO_FATAL_FAILURE(PassBytes(Client, 21, 13));

  TTempDir Store;
  TPrometheus Prometheus(Executable, Store.Path(), MetricsPort);
  ASSERT_TRUE(Prometheus.Ready()) << Prometheus.Output();
  std::string Last;
  EXPECT_TRUE(Prometheus.QueryReads("up{job=\"quillan\"}", "1", Last)) << Last << Prometheus.Output();
  EXPECT_TRUE(Prometheus.QueryReads("quillan_device_sent_bytes_total", "3021", Last)) << Last;
  EXPECT_TRUE(Prometheus.QueryReads("quillan_device_received_bytes_total", "2013", Last)) << Last;
  EXPECT_TRUE(Prometheus.QueryReads("quillan_clients_sent_bytes_total", "2013", Last)) << Last;
  EXPECT_TRUE(Prometheus.QueryReads("quillan_info{version=\"1.4e\",port=\"" + std::to_string(Port) + "\"}", "1", Last))
      << Last;
  // Rates and increases need two scrapes inside their range: waited for.
  for (const std::string& Query : Queries) {
    EXPECT_TRUE(WaitUntil([&] { return !Prometheus.Query(Query, &Last).empty(); }, 30000))
        << Query << " gives no value: " << Last;
  }
  StopProgram();
}

// --- Requests meant to harm ---

// Whether the connection Fd has ended (closed or reset by the other side).
bool Ended(int Fd) {
  char Byte[4096];
  for (;;) {
    const ssize_t Got = ::recv(Fd, Byte, sizeof Byte, MSG_DONTWAIT);
    if (Got > 0) continue;
    return Got == 0 || (errno != EAGAIN && errno != EINTR);
  }
}

TEST_F(MetricsE2ETest, BadRequestsAreRefusedWhileTheBridgeServesOn) {
  StartWithMetrics();
  TLoopbackPeer Client(Port);
  ASSERT_TRUE(Client.IsOpen());

  EXPECT_EQ(HttpGet(MetricsPort, "/").Status, 404);
  EXPECT_EQ(HttpGet(MetricsPort, "/metrics/../secret").Status, 404);
  EXPECT_EQ(HttpExchange(MetricsPort, "POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nhi").Status, 405);

  // A header of 1 MB: refused and closed.
  TLoopbackPeer Huge(MetricsPort);
  Huge.Send("GET /metrics HTTP/1.1\r\nHost: x\r\nX-Filler: " + std::string(1 << 20, 'a') + "\r\n\r\n", 5000);
  EXPECT_NE(Huge.WaitForEnd(10000), TLoopbackPeer::TEnd::Open);
  const int HugeStatus = ParseHttpReply(Huge.Received(), true).Status;
  EXPECT_TRUE(HugeStatus == 0 || HugeStatus == 431) << HugeStatus;
  ASSERT_NO_FATAL_FAILURE(PassBytes(Client, 1000, 1000));

  // 500 connections that never say a word.
  std::vector<int> Idle;
  for (int I = 0; I < 500; ++I) Idle.push_back(ConnectNonBlocking(MetricsPort));
  ASSERT_NO_FATAL_FAILURE(PassBytes(Client, 2000, 2000));
  // Most are turned away at once, the rest once their idle time is up.
  EXPECT_TRUE(WaitUntil(
      [&] { return std::all_of(Idle.begin(), Idle.end(), [](int Fd) { return Ended(Fd); }); }, 20000));
  for (const int Fd : Idle) ::close(Fd);
  ASSERT_NO_FATAL_FAILURE(PassBytes(Client, 10, 10));
  EXPECT_TRUE(Reads("quillan_device_sent_bytes_total", 3010));
  EXPECT_TRUE(Reads("quillan_clients_connected{role=\"client\"}", 1));
  StopProgram();
}

// --- A page that cannot be served ---

struct UnservedCase {
  const char* Name;
  const char* Value;  // "%" stands for the metrics port
  bool PortHeld;
  const char* Line;   // on standard error; "%" as above
};

class UnservedMetricsE2ETest : public MetricsE2ETest, public ::testing::WithParamInterface<UnservedCase> {};

std::string WithPort(const char* Text, uint16_t Port) {
  return QString::fromUtf8(Text).replace('%', QString::number(Port)).toStdString();
}

TEST_P(UnservedMetricsE2ETest, IsAnErrorLineAndTheBridgeRunsOn) {
  std::unique_ptr<TLoopbackListener> Holder;
  if (GetParam().PortHeld) {
    Holder = std::make_unique<TLoopbackListener>(MetricsPort);
    ASSERT_TRUE(Holder->IsOpen());
  }
  WriteSettings({{"Metrics", WithPort(GetParam().Value, MetricsPort)}});
  StartProgram();
  std::string Err;
  EXPECT_TRUE(WaitForOutput(*Program, Err, WithPort(GetParam().Line, MetricsPort))) << Err;
  TLoopbackPeer Client(Port);
  ASSERT_NO_FATAL_FAILURE(PassBytes(Client, 100, 100));
  StopProgram();
  // Never written back: the key stays as the operator wrote it.
  EXPECT_EQ(Setting("Metrics"), WithPort(GetParam().Value, MetricsPort));
}

const UnservedCase kUnservedCases[] = {
    {"PortInUse", "127.0.0.1:%", true, "<3>Metrics not served on 127.0.0.1:%: Address already in use\n"},
    {"NotAnAddress", "metrics:%", false,
     "<3>Metrics not served: Metrics=metrics:%: \"metrics\" is not an IPv4 address"},
    {"NotAPort", "127.0.0.1:99999", false, "<3>Metrics not served: Metrics=127.0.0.1:99999: \"99999\" is not a port"},
};
INSTANTIATE_TEST_SUITE_P(Settings, UnservedMetricsE2ETest, ::testing::ValuesIn(kUnservedCases), CaseName());

// The start line names the address as the socket has it (a setting without
// an address gives "[::]", both families, not "0.0.0.0": see the metrics
// tests, which bind it inside a network namespace of their own).
struct AnnouncedCase {
  const char* Name;
  const char* Setting;  // '%' stands for the port
  const char* Url;
};

class AnnouncedMetricsE2ETest : public MetricsE2ETest, public ::testing::WithParamInterface<AnnouncedCase> {};

TEST_P(AnnouncedMetricsE2ETest, ServedPageIsAnnouncedWithTheBoundAddress) {
  StartWithMetrics({{"Metrics", WithPort(GetParam().Setting, MetricsPort)}});
  std::string Err;
  EXPECT_TRUE(WaitForOutput(*Program, Err,
                            "<6>Metrics served on http://" + WithPort(GetParam().Url, MetricsPort) + "/metrics\n"))
      << Err;
  StopProgram();
}

const AnnouncedCase kAnnouncedCases[] = {
    {"IPv4Loopback", "127.0.0.1:%", "127.0.0.1:%"},
    {"IPv6Loopback", "[::1]:%", "[::1]:%"},
};
INSTANTIATE_TEST_SUITE_P(Settings, AnnouncedMetricsE2ETest, ::testing::ValuesIn(kAnnouncedCases), CaseName());

}  // namespace
