#pragma once
// A listening TTcpServer on a free loopback port that records every event
// it raises, for the server and send tests.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/tcpserver.h"
#include "net/notifier.h"
#include "tests/support/loopback.h"
#include "tests/support/wait.h"

using namespace quillan;

// Gives tests the notification entry, as the readiness layer uses it.
class TTestServer : public TTcpServer {
public:
  using TTcpSocket::SocketNotification;
};

struct TErrorReport {
  int32_t Socket;
  int32_t Code;
  std::string Text;
  int ClientsAtReport;
};

class ServerFixture : public ::testing::Test {
protected:
  void SetUp() override {
    Server.SetPort(UnusedLoopbackPort());
    Server.OnClientConnected = [this](TTcpServer*, TTcpConnection* Client) {
      Connected.push_back(Client);
      LastIsNewClient = Server.Clients->Count() > 0 && (*Server.Clients)[Server.Clients->Count() - 1] == Client;
    };
    Server.OnClientDisconnected = [this](TTcpServer*, TTcpConnection* Client) {
      Disconnected.push_back(Client->Host() + ":" + std::to_string(Client->Socket()));
      DepartedStillListed = Server.Clients->IndexOf(Client) >= 0;
    };
    Server.OnClientRead = [this](TTcpServer*, TTcpConnection* Client, std::string& Stream) {
      Reads.push_back({Client->Serial(), Stream});
    };
    Server.OnError = [this](TTcpSocket*, int32_t Socket, int32_t Code, const std::string& Text) {
      Errors.push_back({Socket, Code, Text, Server.Clients->Count()});
    };
    Server.SetListen(true);
    ASSERT_TRUE(Server.Listen());
  }

  // Connects a peer and waits until the server has it in Clients.
  std::unique_ptr<TLoopbackPeer> Join(const std::string& Source = "127.0.0.1") {
    const int Before = Server.Clients->Count();
    auto Peer = std::make_unique<TLoopbackPeer>(Server.Port(), Source);
    EXPECT_TRUE(Peer->IsOpen());
    EXPECT_TRUE(WaitUntil([&] { return Server.Clients->Count() > Before; }));
    return Peer;
  }

  std::string AllReadBytes() const {
    std::string All;
    for (const auto& Read : Reads) All += Read.second;
    return All;
  }

  std::vector<TTcpConnection*> Connected;
  std::vector<std::string> Disconnected;
  std::vector<std::pair<uint64_t, std::string>> Reads;
  std::vector<TErrorReport> Errors;
  bool LastIsNewClient = false;
  bool DepartedStillListed = false;
  // Last, so it goes first: its handlers use the records above.
  TTestServer Server;
};
