// TSimpleTCPClient: connecting, losing the connection, retrying.
#include <gtest/gtest.h>

#include <QElapsedTimer>

#include <algorithm>

#include "net/SimpleTCP.h"
#include "tests/support/loopback.h"
#include "tests/support/wait.h"

namespace {

// Records every client callback: Events holds the callback names in the order they fire, and
// ErrorSockets and ErrorTimes get one entry per OnError call, in the same order.
class ClientFixture : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(Listener.IsOpen());
    Client.SetHost("127.0.0.1");
    Client.SetPort(Listener.Port());
    // Logs a different text if Connected() is still false inside OnConnected, so any test that
    // expects "connected" also checks that the flag is already set when the callback runs.
    Client.OnConnected = [this](TSimpleTCPClient* Sender) {
      Events.push_back(Sender->Connected() ? "connected" : "connected but flag clear");
    };
    Client.OnDisconnected = [this](TSimpleTCPClient*) { Events.push_back("disconnected"); };
    Client.OnConnectionLost = [this](TSimpleTCPClient*) { Events.push_back("lost"); };
    Client.OnRead = [this](TSimpleTCPClient*, TMemoryStream& Stream) { Received += Stream; };
    Client.OnError = [this](TCustomSocket*, int32_t Socket, int32_t Code, const std::string& Text) {
      Events.push_back("error " + std::to_string(Code) + " " + Text);
      ErrorSockets.push_back(Socket);
      ErrorTimes.push_back(Clock.elapsed());
    };
    // The clock starts last, so ErrorTimes counts from the end of setup; only the gaps between
    // entries are compared.
    Clock.start();
  }

  // Connects and returns the listener's end of the connection.
  std::unique_ptr<TLoopbackPeer> ConnectClient() {
    // SetConnected(true) returns before the connection is made: Connected() is still false here,
    // and the flag is only set after the listener accepts and the event loop runs.
    Client.SetConnected(true);
    EXPECT_FALSE(Client.Connected());
    auto Peer = Listener.Accept();
    EXPECT_TRUE(Peer);
    EXPECT_TRUE(WaitUntil([&] { return Client.Connected(); }));
    return Peer;
  }

  size_t Count(const std::string& Event) const { return std::count(Events.begin(), Events.end(), Event); }

  TLoopbackListener Listener;
  std::vector<std::string> Events;
  std::vector<int32_t> ErrorSockets;
  std::vector<qint64> ErrorTimes;
  std::string Received;
  QElapsedTimer Clock;
  // Declared last, so it is destroyed first, before the members its callbacks write to and before
  // the listener.
  TSimpleTCPClient Client;
};

}  // namespace

TEST_F(ClientFixture, ConnectsAndExchangesBytes) {
  auto Peer = ConnectClient();
  EXPECT_EQ(Events, std::vector<std::string>{"connected"});
  EXPECT_TRUE(Client.Listen());
  // Built with an explicit length so the embedded zero byte is kept; this checks that reads pass
  // on bytes after a zero.
  ASSERT_TRUE(Peer->Send(std::string("pi\0ng", 5)));
  ASSERT_TRUE(WaitUntil([&] { return Received.size() == 5; }));
  EXPECT_EQ(Received, std::string("pi\0ng", 5));
  EXPECT_EQ(Client.SendBuffer(&Client, "pong", 4), 4);
  ASSERT_TRUE(Peer->ReadAtLeast(4));
  EXPECT_EQ(Peer->Received(), "pong");
}

// The retry interval is short here, so the 400 ms Accept below spans four intervals; no accept
// then means no retry without AutoReconnect.
TEST_F(ClientFixture, PeerCloseIsAnnouncedOnceAndNotRetriedWithoutAutoReconnect) {
  Client.SetAutoReconnectInterval(100);
  auto Peer = ConnectClient();
  Peer->Close();
  ASSERT_TRUE(WaitUntil([&] { return Count("lost") == 1; }));
  // A peer close fires "disconnected" before "lost", and no error is reported.
  EXPECT_EQ(Events, (std::vector<std::string>{"connected", "disconnected", "lost"}));
  EXPECT_FALSE(Client.Connected());
  EXPECT_FALSE(Client.Listen());
  EXPECT_EQ(Client.Socket(), -1);
  EXPECT_EQ(Listener.Accept(400), nullptr);
  EXPECT_EQ(Events.size(), 3u);
}

TEST_F(ClientFixture, AutoReconnectStartsANewAttemptAtOnce) {
  Client.AutoReconnect = true;
  auto Peer = ConnectClient();
  Peer->Close();
  auto Again = Listener.Accept();
  ASSERT_TRUE(Again);
  ASSERT_TRUE(WaitUntil([&] { return Count("connected") == 2; }));
  EXPECT_EQ(Events, (std::vector<std::string>{"connected", "disconnected", "lost", "connected"}));
}

// After a reset, the error is reported only after the disconnect and loss callbacks have run, and
// it names the socket that was connected.
TEST_F(ClientFixture, ResetWhileConnectedReportsAfterTheLoss) {
  Client.AutoReconnect = true;
  auto Peer = ConnectClient();
  const int32_t Socket = Client.Socket();
  Peer->Reset();
  ASSERT_TRUE(WaitUntil([&] { return !ErrorSockets.empty(); }));
  ASSERT_GE(Events.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(Events.begin(), Events.begin() + 4),
            (std::vector<std::string>{"connected", "disconnected", "lost", "error 10054 Connection reset by peer"}));
  EXPECT_EQ(ErrorSockets[0], Socket);
  // The new attempt began inside the loss handling, before the report.
  auto Again = Listener.Accept();
  ASSERT_TRUE(Again);
  ASSERT_TRUE(WaitUntil([&] { return Client.Connected(); }));
}

// A refused first attempt keeps being retried at the interval, each time with a "disconnected"
// event followed by the refusal error, whatever AutoReconnect is set to.
TEST_F(ClientFixture, RefusedAttemptIsRetriedEveryIntervalEvenWithoutAutoReconnect) {
  Listener.Close();
  const uint16_t Port = UnusedLoopbackPort();
  Client.SetPort(Port);
  Client.SetAutoReconnectInterval(100);
  Client.SetConnected(true);
  ASSERT_TRUE(WaitUntil([&] { return ErrorSockets.size() >= 3; }, 3000));
  EXPECT_EQ(Events[0], "disconnected");
  EXPECT_EQ(Events[1], "error 10061 Connection refused");
  EXPECT_EQ(Count("disconnected"), Count("error 10061 Connection refused"));
  // Needs at least 90 ms between reports against the 100 ms interval, which leaves 10 ms for timer
  // slack.
  for (size_t I = 1; I < ErrorTimes.size(); ++I) EXPECT_GE(ErrorTimes[I] - ErrorTimes[I - 1], 90);
  EXPECT_FALSE(Client.Listen());

  // Once something listens, the next retry connects and the retries stop.
  TLoopbackListener Late(Port);
  ASSERT_TRUE(Late.IsOpen());
  auto Peer = Late.Accept();
  ASSERT_TRUE(Peer);
  ASSERT_TRUE(WaitUntil([&] { return Client.Connected(); }));
  const size_t Reports = ErrorSockets.size();
  // 300 ms is three retry intervals; a retry still running would add reports.
  SpinFor(300);
  EXPECT_EQ(ErrorSockets.size(), Reports);
  EXPECT_TRUE(Client.Connected());
}

TEST_F(ClientFixture, UnresolvableHostReportsBadAddressWithoutHandle) {
  Client.SetHost("no-such-host.invalid");
  // Name lookup fails inside this call, so both events are already there when it returns, and with
  // no socket made the error carries -1.
  Client.SetConnected(true);
  EXPECT_EQ(Events, (std::vector<std::string>{"disconnected", "error 10014 Bad address"}));
  EXPECT_EQ(ErrorSockets, std::vector<int32_t>{-1});
  EXPECT_FALSE(Client.Listen());
}

TEST_F(ClientFixture, HostChangeWhileConnected) {
  auto Peer = ConnectClient();
  Client.SetHost("127.0.0.1");  // same value: nothing happens
  // Any host text that differs from the current one throws, even one naming the same machine or
  // differing only in case.
  for (const char* Other : {"localhost", "LOCALHOST"}) {
    try {
      Client.SetHost(Other);
      ADD_FAILURE() << "no exception for " << Other;
    } catch (const Exception& E) {
      EXPECT_STREQ(E.what(), "Cannot change Host while active");
    }
  }
  EXPECT_EQ(Client.Host(), "127.0.0.1");
  EXPECT_TRUE(Client.Connected());

  // With the flag set, changing the host resets the old connection and connects again; this fires
  // "disconnected" but not "lost".
  Client.AllowChangeHostAndPortOnConnection = true;
  Client.SetHost("localhost");
  EXPECT_EQ(Client.Host(), "localhost");
  EXPECT_EQ(Peer->WaitForEnd(), TLoopbackPeer::TEnd::Reset);
  auto Again = Listener.Accept();
  ASSERT_TRUE(Again);
  ASSERT_TRUE(WaitUntil([&] { return Client.Connected(); }));
  EXPECT_EQ(Events, (std::vector<std::string>{"connected", "disconnected", "connected"}));
}

TEST_F(ClientFixture, DisconnectingIsAnnouncedAndResetsThePeer) {
  auto Peer = ConnectClient();
  // Disconnecting fires its event before SetConnected returns and resets the peer. The second call
  // below, made while already disconnected, fires nothing.
  Client.SetConnected(false);
  EXPECT_EQ(Events, (std::vector<std::string>{"connected", "disconnected"}));
  EXPECT_EQ(Peer->WaitForEnd(), TLoopbackPeer::TEnd::Reset);
  Client.SetConnected(false);
  EXPECT_EQ(Events.size(), 2u);
}

TEST(ClientLifetime, DestroyingAConnectedClientFiresNothing) {
  TLoopbackListener Listener;
  int Events = 0;
  auto Client = std::make_unique<TSimpleTCPClient>();
  Client->SetHost("127.0.0.1");
  Client->SetPort(Listener.Port());
  Client->OnDisconnected = [&](TSimpleTCPClient*) { ++Events; };
  Client->OnConnectionLost = [&](TSimpleTCPClient*) { ++Events; };
  Client->OnError = [&](TCustomSocket*, int32_t, int32_t, const std::string&) { ++Events; };
  Client->SetConnected(true);
  auto Peer = Listener.Accept();
  ASSERT_TRUE(Peer);
  ASSERT_TRUE(WaitUntil([&] { return Client->Connected(); }));
  // Destroying the client resets the peer but fires no disconnect, loss or error callback.
  Client.reset();
  EXPECT_EQ(Peer->WaitForEnd(), TLoopbackPeer::TEnd::Reset);
  EXPECT_EQ(Events, 0);
}

TEST(ClientDefaults, RetryIntervalStartsAt20Seconds) {
  TSimpleTCPClient Client;
  EXPECT_EQ(Client.AutoReconnectInterval(), 20000);
  EXPECT_FALSE(Client.AutoReconnect);
  EXPECT_EQ(Client.Socket(), -1);
}
