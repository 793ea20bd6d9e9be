// The metrics page over HTTP: a server in this process on a loopback port,
// clients that send raw requests, the page's source counted and swapped.

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <vector>

#include "metrics/metricsserver.h"
#include "platform/application.h"
#include "tests/support/httpclient.h"
#include "tests/support/loopback.h"
#include "tests/support/names.h"
#include "tests/support/wait.h"

using namespace quillan;

namespace {

// The page the server must send is exactly RenderExposition of these families, a counter with a
// unit and an info family.
const std::vector<TMetricFamily> kFamilies = {
    {"quillan_device_sent_bytes_total", TMetricType::Counter, "bytes", "Bytes written to the device.", {{{}, 42}}},
    {"quillan_info", TMetricType::Info, "", "The build.", {{{{"version", "1.4e"}}, 1}}},
};

class MetricsServerTest : public ::testing::Test {
protected:
  // Counts calls to the page source, so a test can tell whether a request built the page.
  int Requests = 0;
  // While true, the source throws instead of returning the families.
  bool SourceFails = false;
  std::unique_ptr<TMetricsServer> Server;
  uint16_t Port = 0;

  // The source lambda captures the fixture, so tests change SourceFails and read Requests while
  // the server runs; calling Serve again builds a new server on a new loopback port and the old
  // one is destroyed when the pointer is reassigned.
  void Serve(TConnectionLimits Limits = {}) {
    Server = std::make_unique<TMetricsServer>(
        [this] {
          ++Requests;
          if (SourceFails) throw std::runtime_error("no page today");
          return kFamilies;
        },
        Limits);
    std::string Why;
    ASSERT_TRUE(Server->Listen({"127.0.0.1", UnusedLoopbackPort()}, Why)) << Why;
    // Read back after Listen, since the tests connect through Port.
    Port = Server->Port();
  }
  void SetUp() override { Serve(); }
};

TEST_F(MetricsServerTest, GetAnswersThePrometheusTextFormat) {
  const THttpReply Reply = HttpGet(Port, "/metrics");
  ASSERT_TRUE(Reply.Complete);
  EXPECT_EQ(Reply.Status, 200);
  EXPECT_EQ(Reply.Headers.at("content-type"), "text/plain; version=0.0.4; charset=utf-8");
  // The body must equal a fresh rendering exactly, with no extra bytes around it.
  EXPECT_EQ(Reply.Body, RenderExposition(kFamilies, TExpositionFormat::PrometheusText));
  EXPECT_EQ(Requests, 1);
}

// The page is built afresh for every request: a counter that moved shows.
TEST_F(MetricsServerTest, EveryRequestReadsTheSource) {
  for (int I = 1; I <= 3; ++I) {
    ASSERT_EQ(HttpGet(Port, "/metrics").Status, 200);
    EXPECT_EQ(Requests, I);
  }
}

struct NegotiationCase {
  const char* Name;
  const char* Accept;  // nullptr: no Accept header
  const char* ContentType;
  // The bytes the page must end with; only OpenMetrics ends with "# EOF\n".
  const char* PageEnd;
};

class NegotiationTest : public MetricsServerTest, public ::testing::WithParamInterface<NegotiationCase> {};

TEST_P(NegotiationTest, AcceptChoosesTheFormat) {
  const NegotiationCase& Case = GetParam();
  // The header line carries its own CRLF; with no Accept, no header is added at all.
  const THttpReply Reply =
      HttpGet(Port, "/metrics", Case.Accept ? std::string("Accept: ") + Case.Accept + "\r\n" : std::string());
  ASSERT_EQ(Reply.Status, 200);
  EXPECT_EQ(Reply.Headers.at("content-type"), Case.ContentType);
  // Checked first so that a short body fails here instead of the size subtraction below wrapping
  // around and substr throwing.
  ASSERT_GE(Reply.Body.size(), strlen(Case.PageEnd));
  EXPECT_EQ(Reply.Body.substr(Reply.Body.size() - strlen(Case.PageEnd)), Case.PageEnd);
}

const char* const kText = "text/plain; version=0.0.4; charset=utf-8";
const char* const kOpen = "application/openmetrics-text; version=1.0.0; charset=utf-8";

const NegotiationCase kNegotiationCases[] = {
    {"NoAccept", nullptr, kText, "quillan_info{version=\"1.4e\"} 1\n"},
    {"PlainText", "text/plain", kText, "quillan_info{version=\"1.4e\"} 1\n"},
    {"OpenMetrics", "application/openmetrics-text; version=1.0.0", kOpen, "quillan_info{version=\"1.4e\"} 1\n# EOF\n"},
    {"AsPrometheusAsks",
     "application/openmetrics-text;version=1.0.0,application/openmetrics-text;version=0.0.1;q=0.75,"
     "text/plain;version=0.0.4;q=0.5,*/*;q=0.1",
     kOpen, "# EOF\n"},
};
INSTANTIATE_TEST_SUITE_P(Accept, NegotiationTest, ::testing::ValuesIn(kNegotiationCases), CaseName());

TEST_F(MetricsServerTest, OpenMetricsNamesCounterFamiliesWithoutTotal) {
  // Asking for OpenMetrics without a version is enough to get it.
  const THttpReply Reply = HttpGet(Port, "/metrics", "Accept: application/openmetrics-text\r\n");
  ASSERT_EQ(Reply.Status, 200);
  EXPECT_NE(Reply.Body.find("# TYPE quillan_device_sent_bytes counter\n"), std::string::npos) << Reply.Body;
  // The leading line feed makes the search match a whole sample line, not the end of a longer
  // name.
  EXPECT_NE(Reply.Body.find("\nquillan_device_sent_bytes_total 42\n"), std::string::npos) << Reply.Body;
}

struct RequestCase {
  const char* Name;
  const char* Request;
  int Status;
};

class RequestTest : public MetricsServerTest, public ::testing::WithParamInterface<RequestCase> {};

// Only GET /metrics builds the page; everything else is answered without it.
TEST_P(RequestTest, IsAnsweredWithItsStatus) {
  const THttpReply Reply = HttpExchange(Port, GetParam().Request);
  ASSERT_TRUE(Reply.Complete);
  EXPECT_EQ(Reply.Status, GetParam().Status);
  // A refused method is answered with the only method allowed.
  if (Reply.Status == 405) {
    EXPECT_EQ(Reply.Headers.at("allow"), "GET");
  }
  // Only a 200 builds the page; 404 and 405 are answered without calling the source.
  EXPECT_EQ(Requests, Reply.Status == 200 ? 1 : 0);
}

// Path and method are both checked: a query string is ignored, the path must be exactly "/metrics"
// in that case, any method other than GET on it is 405, and POST to another path is 404, not 405.
const RequestCase kRequestCases[] = {
    {"Metrics", "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", 200},
    {"MetricsWithQuery", "GET /metrics?name=x HTTP/1.1\r\nHost: x\r\n\r\n", 200},
    {"HttpOneZero", "GET /metrics HTTP/1.0\r\n\r\n", 200},
    {"Root", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", 404},
    {"Below", "GET /metrics/x HTTP/1.1\r\nHost: x\r\n\r\n", 404},
    {"Longer", "GET /metricsx HTTP/1.1\r\nHost: x\r\n\r\n", 404},
    {"OtherCase", "GET /Metrics HTTP/1.1\r\nHost: x\r\n\r\n", 404},
    {"Post", "POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc", 405},
    {"Put", "PUT /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", 405},
    {"Delete", "DELETE /metrics HTTP/1.1\r\nHost: x\r\n\r\n", 405},
    {"Head", "HEAD /metrics HTTP/1.1\r\nHost: x\r\n\r\n", 405},
    {"PostElsewhere", "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", 404},
};
INSTANTIATE_TEST_SUITE_P(Requests, RequestTest, ::testing::ValuesIn(kRequestCases), CaseName());

TEST_F(MetricsServerTest, ConnectionStaysForTheNextRequestUnlessCloseIsAsked) {
  TLoopbackPeer Peer(Port);
  const std::string Get = "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n";
  for (int I = 0; I < 2; ++I) {
    // Cleared before each request so the reply parsed below is this request's alone.
    Peer.ClearReceived();
    ASSERT_TRUE(Peer.Send(Get));
    // The lambda reads whatever arrived, then reports whether a full reply is there; the comma
    // discards the read's result.
    ASSERT_TRUE(WaitUntil([&] { return Peer.ReadAvailable(), ParseHttpReply(Peer.Received()).Complete; }));
  }
  // 200 ms with no end after two HTTP/1.1 replies shows the connection is kept.
  EXPECT_EQ(Peer.WaitForEnd(200), TLoopbackPeer::TEnd::Open);
  Peer.ClearReceived();
  ASSERT_TRUE(Peer.Send("GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(Peer.WaitForEnd(2000), TLoopbackPeer::TEnd::Orderly);
  const THttpReply Last = ParseHttpReply(Peer.Received());
  EXPECT_EQ(Last.Status, 200);
  EXPECT_EQ(Last.Headers.at("connection"), "close");
  // Two requests in the loop and the closing one: three calls to the source.
  EXPECT_EQ(Requests, 3);
}

// HTTP/1.0 closes the connection after the answer unless the request asks
// to keep it; HTTP/1.1 keeps it unless the request asks to close it.
struct PersistenceCase {
  const char* Name;
  const char* Request;
  bool StaysOpen;
  // The Connection header expected in the reply; an empty string means the reply must have none.
  const char* ConnectionHeader;  // the answer's Connection header; "" for none
};

// An HTTP/1.1 reply that keeps the connection sends no Connection header, an HTTP/1.0 one that
// keeps it says keep-alive, and every closing reply says close, a 404 included.
const PersistenceCase kPersistence[] = {
    {"Http10", "GET /metrics HTTP/1.0\r\n\r\n", false, "close"},
    {"Http10WithHost", "GET /metrics HTTP/1.0\r\nHost: x\r\nUser-Agent: curl\r\n\r\n", false, "close"},
    {"Http10KeepAlive", "GET /metrics HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", true, "keep-alive"},
    {"Http10KeepAliveAmongOthers", "GET /metrics HTTP/1.0\r\nconnection: foo, keep-alive\r\n\r\n", true,
     "keep-alive"},
    {"Http11", "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", true, ""},
    {"Http11Close", "GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", false, "close"},
    {"Http10NotFound", "GET /other HTTP/1.0\r\n\r\n", false, "close"},
};

class PersistenceTest : public MetricsServerTest, public ::testing::WithParamInterface<PersistenceCase> {};

TEST_P(PersistenceTest, ConnectionEndsAfterTheAnswerAsItsVersionSays) {
  const PersistenceCase& C = GetParam();
  TLoopbackPeer Peer(Port);
  ASSERT_TRUE(Peer.Send(C.Request));
  ASSERT_TRUE(WaitUntil([&] { return Peer.ReadAvailable(), ParseHttpReply(Peer.Received()).Complete; }));
  const THttpReply Reply = ParseHttpReply(Peer.Received());
  const auto Header = Reply.Headers.find("connection");
  // A missing header compares as the empty string, matching the rows that expect none.
  EXPECT_EQ(Header == Reply.Headers.end() ? "" : Header->second, C.ConnectionHeader);
  if (!C.StaysOpen) {
    // Well before the 5 s limit for an idle connection.
    EXPECT_EQ(Peer.WaitForEnd(2000), TLoopbackPeer::TEnd::Orderly);
    return;
  }
  // A short wait is enough to show the connection is still open.
  EXPECT_EQ(Peer.WaitForEnd(200), TLoopbackPeer::TEnd::Open);
  // The connection serves the next request.
  Peer.ClearReceived();
  // The same request again on the same connection must be served in full.
  ASSERT_TRUE(Peer.Send(C.Request));
  ASSERT_TRUE(WaitUntil([&] { return Peer.ReadAvailable(), ParseHttpReply(Peer.Received()).Complete; }));
  EXPECT_EQ(ParseHttpReply(Peer.Received()).Status, 200);
}

INSTANTIATE_TEST_SUITE_P(Versions, PersistenceTest, ::testing::ValuesIn(kPersistence), CaseName());

// A page that cannot be built is a 500 and a failure for the program's hook.
TEST_F(MetricsServerTest, FailingSourceAnswers500AndIsReported) {
  std::string Reported;
  // The hook captures the local Reported by reference, so it is reset right after the request,
  // before anything can end the test.
  TApplication::Instance().OnException = [&](const std::exception& E) { Reported = E.what(); };
  SourceFails = true;
  const THttpReply Reply = HttpGet(Port, "/metrics");
  TApplication::Instance().OnException = nullptr;
  EXPECT_EQ(Reply.Status, 500);
  EXPECT_EQ(Reported, "no page today");
  // Once the source works again the next request is served, so a failing page does not stop the
  // server.
  SourceFails = false;
  EXPECT_EQ(HttpGet(Port, "/metrics").Status, 200);
}

TEST_F(MetricsServerTest, PortInUseIsToldInTheSystemsWords) {
  // A second server on the first one's port; its Listen must fail with the system's error text and
  // leave its Port at 0, while the first keeps serving.
  TMetricsServer Second([] { return kFamilies; });
  std::string Why;
  EXPECT_FALSE(Second.Listen({"127.0.0.1", Port}, Why));
  EXPECT_EQ(Why, "Address already in use");
  EXPECT_EQ(Second.Port(), 0);
  EXPECT_EQ(HttpGet(Port, "/metrics").Status, 200);
}

TEST_F(MetricsServerTest, AddressNotOfThisMachineIsRefused) {
  TMetricsServer Other([] { return kFamilies; });
  std::string Why;
  // An address that no local interface carries, so binding to it fails.
  EXPECT_FALSE(Other.Listen({"192.0.2.1", UnusedLoopbackPort()}, Why));
  EXPECT_EQ(Why, "Cannot assign requested address");
}

// --- Bounds ---

class BoundedServerTest : public MetricsServerTest {
protected:
  // Limits of three connections and a 1024-byte request; the third value is the idle time, raised
  // to 60000 in tests that must see a close caused by something else.
  void SetUp() override { Serve({3, 1024, 1000}); }
};

// A request that grows past the bound is refused and its connection closed
// (long before the idle time); the server goes on answering others.
TEST_F(BoundedServerTest, OversizedRequestIsRefusedAndClosed) {
  // The long idle time makes sure the close seen below comes from the size bound.
  Serve({3, 1024, 60000});
  TLoopbackPeer Peer(Port);
  // A one-mebibyte header line, far past the 1024-byte bound.
  const std::string Huge = "GET /metrics HTTP/1.1\r\nHost: x\r\nX-Filler: " + std::string(1 << 20, 'a') + "\r\n\r\n";
  Peer.Send(Huge, 3000);  // may fail once the server has closed
  EXPECT_NE(Peer.WaitForEnd(3000), TLoopbackPeer::TEnd::Open);
  const THttpReply Reply = ParseHttpReply(Peer.Received(), true);
  // The answer may be lost to the reset that closing over unread bytes sends.
  EXPECT_TRUE(Reply.Status == 0 || Reply.Status == 431) << Reply.Status;
  // The source is never called for a refused request.
  EXPECT_EQ(Requests, 0);
  // The refused connection must also be dropped from the server's count, not only closed for the
  // peer.
  EXPECT_TRUE(WaitUntil([&] { return Server->OpenConnections() == 0; }));
  EXPECT_EQ(HttpGet(Port, "/metrics").Status, 200);
}

// A header just under the bound is still served.
TEST_F(BoundedServerTest, RequestWithinTheBoundIsServed) {
  const std::string Request = "GET /metrics HTTP/1.1\r\nHost: x\r\nX-Filler: " + std::string(900, 'a') + "\r\n\r\n";
  // Keeps the test meaningful: if the request grew past the bound, this fails instead of testing
  // the wrong case.
  ASSERT_LE(Request.size(), 1024u);
  EXPECT_EQ(HttpExchange(Port, Request).Status, 200);
}

TEST_F(BoundedServerTest, ConnectionsBeyondTheBoundAreRefusedAtOnce) {
  std::vector<std::unique_ptr<TLoopbackPeer>> Held;
  // Three connections fill the bound of three.
  for (int I = 0; I < 3; ++I) Held.push_back(std::make_unique<TLoopbackPeer>(Port));
  // Waits until the server counts them, so the next connection is surely the fourth.
  ASSERT_TRUE(WaitUntil([&] { return Server->OpenConnections() == 3; }));
  TLoopbackPeer Extra(Port);
  EXPECT_NE(Extra.WaitForEnd(1000), TLoopbackPeer::TEnd::Open);
  // The refused fourth connection still gets a 503 before it ends.
  EXPECT_EQ(ParseHttpReply(Extra.Received(), true).Status, 503);
  // A connection held by a scraper still gets its answer.
  ASSERT_TRUE(Held[0]->Send("GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_TRUE(WaitUntil([&] { return Held[0]->ReadAvailable(), ParseHttpReply(Held[0]->Received()).Complete; }));
}

// Silence, or a request that never ends, is closed after the idle time; a
// connection that keeps asking is not.
TEST_F(BoundedServerTest, IdleAndUnfinishedConnectionsAreClosed) {
  // Silent never sends; Unfinished sends a head with no closing blank line, so neither ever makes
  // a complete request.
  TLoopbackPeer Silent(Port);
  TLoopbackPeer Unfinished(Port);
  ASSERT_TRUE(Unfinished.Send("GET /metrics HTTP/1.1\r\nHost: x\r\n"));
  TLoopbackPeer Busy(Port);
  // Busy asks every 250 ms, well within the idle time, until both others end.
  bool Ended = false;
  // At most 20 rounds of about 250 ms give some five seconds, far more than the 1000 ms idle time.
  for (int Round = 0; Round < 20 && !Ended; ++Round) {
    Busy.ClearReceived();
    ASSERT_TRUE(Busy.Send("GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(WaitUntil([&] { return Busy.ReadAvailable(), ParseHttpReply(Busy.Received()).Complete; }));
    Ended = WaitUntil(
        [&] {
          // A wait of 0 only polls whether each connection has ended.
          return Silent.WaitForEnd(0) != TLoopbackPeer::TEnd::Open &&
                 Unfinished.WaitForEnd(0) != TLoopbackPeer::TEnd::Open;
        },
        250);
  }
  EXPECT_TRUE(Ended);
  EXPECT_EQ(Busy.WaitForEnd(0), TLoopbackPeer::TEnd::Open);
  // Only Busy is left open.
  EXPECT_TRUE(WaitUntil([&] { return Server->OpenConnections() == 1; }));
}

// A request the HTTP parser cannot read ends its connection at once.
TEST_F(BoundedServerTest, GarbageEndsTheConnection) {
  // The long idle time makes sure the close comes from the unreadable request.
  Serve({3, 1024, 60000});
  TLoopbackPeer Peer(Port);
  // The length is given because the bytes include a zero byte, which would otherwise end the
  // string early.
  ASSERT_TRUE(Peer.Send(std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03garbage\r\n\r\n", 21)));
  EXPECT_NE(Peer.WaitForEnd(2000), TLoopbackPeer::TEnd::Open);
  EXPECT_TRUE(WaitUntil([&] { return Server->OpenConnections() == 0; }));
  // The source is not called for a request that cannot be read.
  EXPECT_EQ(Requests, 0);
}

}  // namespace
