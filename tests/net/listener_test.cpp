// Further listening ports and the layers of their connections: a connection
// joins Clients only once its layer is ready, its bytes are read and written
// through the layer, and what fails (a port, a layer, a handshake never
// finished) ends only what it concerns.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/net/server_fixture.h"

namespace {

// A small protocol of its own: the server greets with "hi\n", the peer must
// answer "HELLO\n" before anything else, '!' travels doubled on the wire, and
// "BAD" on the wire ends the connection.
class THelloLayer : public TStreamLayer {
public:
  bool FromWire(std::string_view Wire, std::string& Plain, std::string& Reply) override {
    if (!Greeted) {
      Greeted = true;
      Reply += "hi\n";
    }
    Input.append(Wire);
    if (Input.find("BAD") != std::string::npos) {
      Why = "the peer said BAD";
      return false;
    }
    if (!Hello) {
      if (Input.size() < 6) return true;
      if (Input.compare(0, 6, "HELLO\n") != 0) {
        Why = "no HELLO";
        return false;
      }
      Hello = true;
      Input.erase(0, 6);
    }
    for (size_t I = 0; I < Input.size(); ++I) {
      Plain += Input[I];
      if (Input[I] == '!' && I + 1 < Input.size()) ++I;
    }
    Input.clear();
    return true;
  }
  bool ToWire(std::string_view Plain, std::string& Wire) override {
    for (char C : Plain) {
      Wire += C;
      if (C == '!') Wire += '!';
    }
    return true;
  }
  bool Ready() const override { return Hello; }
  std::string Failure() const override { return Why; }
  std::string Description() const override { return "hello layer"; }

private:
  bool Greeted = false;
  bool Hello = false;
  std::string Input;
  std::string Why;
};

struct TLayerFailure {
  int Tag;
  std::string Words;
  bool Listed;
};

}  // namespace

class ListenerFixture : public ServerFixture {
protected:
  void SetUp() override {
    ServerFixture::SetUp();
    Server.OnListenerError = [this](TTcpServer*, int Tag, uint16_t Port, int32_t Code, const std::string&) {
      ListenerErrors.push_back({Tag, Port, Code});
    };
    Server.OnLayerFailed = [this](TTcpServer*, TTcpConnection* Client, const std::string& Words) {
      Failures.push_back({Client->ListenerTag(), Words, Server.Clients->IndexOf(Client) >= 0});
    };
    LayeredPort = FreePortBut(Server.Port());
    PlainPort = FreePortBut(LayeredPort);
    Server.SetListeners({Spec(LayeredPort, 7), {PlainPort, 3, nullptr}});
  }

  TListenerSpec Spec(uint16_t Port, int Tag, int MaxPending = 64, int TimeoutMs = 10000) {
    TListenerSpec Result;
    Result.Port = Port;
    Result.Tag = Tag;
    Result.MakeLayer = [](TTcpConnection*) { return std::make_unique<THelloLayer>(); };
    Result.MaxPending = MaxPending;
    Result.PendingTimeoutMs = TimeoutMs;
    return Result;
  }

  static uint16_t FreePortBut(uint16_t Taken) {
    uint16_t Port = UnusedLoopbackPort();
    while (Port == Taken) Port = UnusedLoopbackPort();
    return Port;
  }

  struct TListenerError {
    int Tag;
    uint16_t Port;
    int32_t Code;
  };
  std::vector<TListenerError> ListenerErrors;
  std::vector<TLayerFailure> Failures;
  uint16_t LayeredPort = 0;
  uint16_t PlainPort = 0;
};

TEST_F(ListenerFixture, ConnectionsOfEveryPortShareClientsInOrderOfArrival) {
  auto Plain = std::make_unique<TLoopbackPeer>(PlainPort);
  ASSERT_TRUE(WaitUntil([&] { return Server.Clients->Count() == 1; }));
  auto Main = Join();
  auto Layered = std::make_unique<TLoopbackPeer>(LayeredPort);
  // Greeted at once, and not a client before its HELLO.
  ASSERT_TRUE(Layered->ReadAtLeast(3));
  EXPECT_EQ(Layered->Received(), "hi\n");
  SpinFor(50);
  EXPECT_EQ(Server.Clients->Count(), 2);
  EXPECT_EQ(Server.WaitingCount(), 1);
  // Bytes after the HELLO in the same segment come as the first read.
  ASSERT_TRUE(Layered->Send("HELLO\nab!!c"));
  ASSERT_TRUE(WaitUntil([&] { return Server.Clients->Count() == 3 && !Reads.empty(); }));
  EXPECT_EQ(Server.WaitingCount(), 0);

  const TConnectionList& Clients = *Server.Clients;
  EXPECT_EQ(Clients[0]->ListenerTag(), 3);
  EXPECT_EQ(Clients[0]->Port(), PlainPort);
  EXPECT_EQ(Clients[0]->Layer(), nullptr);
  EXPECT_EQ(Clients[1]->ListenerTag(), 0);
  EXPECT_EQ(Clients[1]->Port(), Server.Port());
  TTcpConnection* Hello = Clients[2];
  EXPECT_EQ(Hello->ListenerTag(), 7);
  ASSERT_NE(Hello->Layer(), nullptr);
  EXPECT_EQ(Hello->Layer()->Description(), "hello layer");
  EXPECT_EQ(Connected.size(), 3u);
  EXPECT_EQ(AllReadBytes(), "ab!c");

  // Sends go through the layer; SendWire passes it by.
  Layered->ClearReceived();
  EXPECT_EQ(Server.SendBuffer(Hello, "x!y", 3), 3);
  EXPECT_EQ(Server.SendWire(Hello, "!", 1), 1);
  ASSERT_TRUE(Layered->ReadAtLeast(5));
  EXPECT_EQ(Layered->Received(), "x!!y!");
  EXPECT_EQ(Server.SendBuffer(Clients[0], "x!y", 3), 3);
  ASSERT_TRUE(Plain->ReadAtLeast(3));
  EXPECT_EQ(Plain->Received(), "x!y");
  EXPECT_TRUE(Errors.empty());
  EXPECT_TRUE(Failures.empty());
}

// Each way a layered connection can fail ends that connection alone, with
// its words, whether it was still waiting or already a client.
TEST_F(ListenerFixture, LayerFailuresEndOnlyTheirConnection) {
  auto Main = Join();
  struct TCase {
    const char* Name;
    std::string Sent;
    bool Close;
    std::string Words;
    bool WasClient;  // sends its HELLO first
  };
  const TCase Cases[] = {
      {"wrong handshake", "HOWDY\n", false, "no HELLO", false},
      {"closed while waiting", "", true, "closed by the peer before it was ready", false},
      {"protocol error once a client", "BAD", false, "the peer said BAD", true},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    Failures.clear();
    TLoopbackPeer Peer(LayeredPort);
    ASSERT_TRUE(Peer.ReadAtLeast(3));
    if (Case.WasClient) {
      ASSERT_TRUE(Peer.Send("HELLO\n"));
      ASSERT_TRUE(WaitUntil([&] { return Server.Clients->Count() == 2; }));
    }
    if (!Case.Sent.empty()) {
      ASSERT_TRUE(Peer.Send(Case.Sent));
    }
    if (Case.Close) Peer.Close();
    ASSERT_TRUE(WaitUntil([&] { return !Failures.empty(); }));
    EXPECT_EQ(Failures[0].Tag, 7);
    EXPECT_EQ(Failures[0].Words, Case.Words);
    EXPECT_FALSE(Failures[0].Listed) << "out of Clients before its user hears of it";
    if (!Case.Close) {
      EXPECT_EQ(Peer.WaitForEnd(), TLoopbackPeer::TEnd::Reset);
    }
    EXPECT_EQ(Server.Clients->Count(), 1);
    EXPECT_EQ(Server.WaitingCount(), 0);
    EXPECT_EQ(Connected.size(), Case.WasClient ? 2u : 1u);
    if (Case.WasClient) {
      Connected.pop_back();
    }
  }
  EXPECT_TRUE(Errors.empty());
  EXPECT_TRUE(Disconnected.empty());
}

TEST_F(ListenerFixture, UnfinishedHandshakesAreBoundedAndTimedOut) {
  const uint16_t Short = FreePortBut(LayeredPort);
  Server.SetListeners({Spec(Short, 9, 2, 300)});
  std::vector<std::unique_ptr<TLoopbackPeer>> Silent;
  for (int I = 0; I < 3; ++I) Silent.push_back(std::make_unique<TLoopbackPeer>(Short));
  // The third is over the bound and reset as it is accepted.
  EXPECT_EQ(Silent[2]->WaitForEnd(), TLoopbackPeer::TEnd::Reset);
  EXPECT_EQ(Server.WaitingCount(), 2);
  EXPECT_TRUE(Failures.empty()) << "a connection over the bound is dropped without a report";
  ASSERT_TRUE(WaitUntil([&] { return Failures.size() == 2; }, 3000));
  for (const TLayerFailure& Failure : Failures) EXPECT_EQ(Failure.Words, "not ready in time");
  EXPECT_EQ(Silent[0]->WaitForEnd(), TLoopbackPeer::TEnd::Reset);
  EXPECT_EQ(Server.WaitingCount(), 0);
  EXPECT_EQ(Server.Clients->Count(), 0);
  // The previous ports are closed now, and the server's own one serves on.
  EXPECT_FALSE(TLoopbackPeer(LayeredPort).IsOpen());
  auto Main = Join();
  EXPECT_EQ(Server.Clients->Count(), 1);
}

TEST_F(ListenerFixture, APortThatCannotOpenFailsAloneAndClosesWithTheServer) {
  TLoopbackListener Holder;  // takes a port of its own
  ASSERT_TRUE(Holder.IsOpen());
  Server.SetListeners({Spec(LayeredPort, 7), {Holder.Port(), 5, nullptr}});
  ASSERT_EQ(ListenerErrors.size(), 1u);
  EXPECT_EQ(ListenerErrors[0].Tag, 5);
  EXPECT_EQ(ListenerErrors[0].Port, Holder.Port());
  EXPECT_EQ(ListenerErrors[0].Code, 10048);
  EXPECT_TRUE(Server.Listen());
  EXPECT_EQ(Server.ListeningPorts(), std::vector<uint16_t>{LayeredPort});
  EXPECT_TRUE(Errors.empty());

  // Closing the server closes its further ports; opening it opens them again
  // (and tries the one that failed once more).
  Server.SetListen(false);
  EXPECT_TRUE(Server.ListeningPorts().empty());
  EXPECT_FALSE(TLoopbackPeer(LayeredPort).IsOpen());
  Holder.Close();
  Server.SetListen(true);
  auto Ports = Server.ListeningPorts();
  std::sort(Ports.begin(), Ports.end());
  std::vector<uint16_t> Expected{LayeredPort, Holder.Port()};
  std::sort(Expected.begin(), Expected.end());
  EXPECT_EQ(Ports, Expected);
  EXPECT_EQ(ListenerErrors.size(), 1u);
}
