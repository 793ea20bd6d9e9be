#pragma once
// The bridge tests' fixture: a bridge whose files live in a temporary folder,
// with helpers to start a session on the "(Null)" device or on a pseudo
// terminal, and loopback clients that connect to the bridge's server. No
// window: the bridge is driven by its commands and read through its outputs.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bridge/bridge.h"
#include "bridge/constants.h"
#include "net/tcpserver.h"
#include "platform/application.h"
#include "platform/serial.h"
#include "platform/timer.h"
#include "tests/support/loopback.h"
#include "tests/support/pty.h"
#include "tests/support/tempdir.h"
#include "tests/support/wait.h"

using namespace quillan;

// An access message as the bridge sends it: framed by line breaks.
inline std::string FramedMessage(const std::string& Text) { return "\r\n" + Text + "\r\n"; }

// A TCP port that was free a moment ago.
inline uint16_t FreeTcpPort() { return UnusedLoopbackPort(); }

// One loopback TCP client, from a chosen source address of 127.0.0.0/8.
// Received() takes in what is waiting first.
class TBridgeClient : public TLoopbackPeer {
public:
  TBridgeClient(uint16_t Port, const std::string& Source = "127.0.0.1")
      : TLoopbackPeer(Port, Source), SourceAddress(Source) {}

  const std::string& Source() const { return SourceAddress; }
  const std::string& Received() {
    ReadAvailable();
    return TLoopbackPeer::Received();
  }
  // The server closed or reset the connection (looks once, does not wait).
  bool PeerClosed() { return WaitForEnd(0) != TEnd::Open; }

private:
  std::string SourceAddress;
};

// A pseudo-terminal pair: the bridge opens the slave path as its device,
// the test holds the master side. Closing the master hangs the device up.
// Received() collects everything the bridge has written so far.
class TDevicePty : public TPtyPair {
public:
  bool IsOpen() const { return Ok(); }
  bool Write(const std::string& Bytes) { return WriteAll(Bytes); }
  const std::string& Received() {
    Data += ReadAvailable();
    return Data;
  }

private:
  std::string Data;
};

class TBridgeFixture : public ::testing::Test {
protected:
  // Clients go first, then the session stops while the pty is still there.
  ~TBridgeFixture() override {
    Peers.clear();
    if (Bridge.Active()) Dispatch([this] { Bridge.Stop(); });
    Bridge.Server().SetListen(false);
    TApplication::Instance().OnException = nullptr;
  }

  // Changes the bridge's settings as the window's controls would.
  void Change(const std::function<void(TBridgeSettings&)>& Edit) {
    TBridgeSettings Settings = Bridge.Settings();
    Edit(Settings);
    Bridge.ApplySettings(Settings);
  }

  // The server port setting gets a port that is free now; returns it.
  uint16_t UseFreePort() {
    Port = FreeTcpPort();
    Change([&](TBridgeSettings& S) { S.ServerPort = std::to_string(Port); });
    return Port;
  }

  void UseNullDevice() {
    Change([](TBridgeSettings& S) { S.ComPort = NullDeviceIndex; });
  }

  // A fresh pty mapped as COM<Index+1> and chosen as the device. An earlier
  // pty of this fixture is closed first.
  TDevicePty& UsePty(int Index = 0) {
    Pty = std::make_unique<TDevicePty>();
    Change([&](TBridgeSettings& S) {
      S.Ports["COM" + std::to_string(Index + 1)] = Pty->SlavePath();
      S.ComPort = Index;
    });
    return *Pty;
  }

  void UseAccessMode(int Index) {
    Change([&](TBridgeSettings& S) { S.AccessMode = Index; });
  }

  // Presses "Run!" as the event loop would; true when a session is running
  // afterwards.
  bool PressRun() {
    Dispatch([this] { Bridge.Start(); });
    return Bridge.SessionRunning();
  }

  void PressStop() {
    Dispatch([this] { Bridge.Stop(); });
  }

  bool StartNullSession(int AccessMode = 0) {
    UseAccessMode(AccessMode);
    UseNullDevice();
    UseFreePort();
    return PressRun();
  }

  bool StartPtySession(int AccessMode = 0, int ComIndex = 0) {
    UseAccessMode(AccessMode);
    UsePty(ComIndex);
    UseFreePort();
    return PressRun();
  }

  int ClientCount() const { return Bridge.ClientCount(); }

  // Connects a loopback client and waits until the server has accepted it
  // (its connect event has run). Returns nullptr when that does not happen.
  TBridgeClient* Connect(const std::string& Source = "127.0.0.1") {
    const int Before = ClientCount();
    auto Client = std::make_unique<TBridgeClient>(Bridge.Server().Port(), Source);
    if (!Client->IsOpen() || !WaitUntil([&] { return ClientCount() == Before + 1; }, 3000)) return nullptr;
    Peers.push_back(std::move(Client));
    return Peers.back().get();
  }

  // A connected client and the identity of its connection on the server.
  struct TJoined {
    TBridgeClient* Peer = nullptr;
    TConnId Id;
  };

  TJoined Join(const std::string& Source = "127.0.0.1") {
    TJoined Result;
    Result.Peer = Connect(Source);
    if (Result.Peer) Result.Id = IdOf((*Bridge.Server().Clients)[ClientCount() - 1]);
    return Result;
  }

  // The state the bridge keeps on a live connection; nullptr once it has gone.
  TClientState* StateOfId(const TConnId& Id) {
    TTcpConnection* Client = ClientById(*Bridge.Server().Clients, Id);
    return Client ? StateOf(Client) : nullptr;
  }

  // Who holds access now (nobody: a default identity).
  TConnId Holder() { return Bridge.Transmitter().Holder() ? Bridge.Transmitter().Holder()->Id : TConnId{}; }

  // Closes a client and waits until the server's disconnect event has run.
  bool Disconnect(TBridgeClient* Client) {
    const int Before = ClientCount();
    Client->Close();
    return WaitUntil([&] { return ClientCount() == Before - 1; }, 3000);
  }

  std::vector<std::string> ListLines() const { return Bridge.ClientRows(); }

  TTempDir Temp;
  TBridge Bridge{Temp.Path(), "quillan"};
  std::unique_ptr<TDevicePty> Pty;
  std::vector<std::unique_ptr<TBridgeClient>> Peers;
  uint16_t Port = 0;
};
