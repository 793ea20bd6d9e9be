#pragma once
// The bridge tests' fixture: a TForm1 whose files live in a temporary folder,
// with helpers to start a session on the "(Null)" device or on a pseudo
// terminal, and loopback clients that connect to the window's server.
//
// The form is built without FormCreate: the constructor sets the bridge state
// that window creation would (folder, base name, framed access messages with
// their default texts). A test that wants the full start-up writes its
// quillan.ini / .ban / .vip first and calls Form.FormCreate() itself.

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/Unit1.h"
#include "bridge/constants.h"
#include "platform/application.h"
#include "platform/serial.h"
#include "platform/timer.h"
#include "tests/support/form_test.h"
#include "tests/support/loopback.h"
#include "tests/support/pty.h"
#include "tests/support/wait.h"

// A TCP port that was free a moment ago.
inline uint16_t FreeTcpPort() { return UnusedLoopbackPort(); }

// One loopback TCP client, from a chosen source address of 127.0.0.0/8.
// Received() takes in what is waiting first.
class TFormClient : public TLoopbackPeer {
public:
  TFormClient(uint16_t Port, const std::string& Source = "127.0.0.1")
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

// A pseudo-terminal pair: the component opens the slave path as its device,
// the test holds the master side. Closing the master hangs the device up.
// Received() collects everything the component has written so far.
class TFormPty : public TPtyPair {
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

class TFormFixture : public TFormTest {
protected:
  TFormFixture() {
    Form.Bridge.TxIdle = true;
    Form.Bridge.AccessHolder = {};
    Form.Bridge.PortOpen = false;
    Form.Bridge.ErrorCount = 0;
  }

  // Clients go first, then the session stops while the pty is still there.
  ~TFormFixture() override {
    Peers.clear();
    Tidy(Form);
  }

  // The "Server Port" edit gets a port that is free now; returns it.
  uint16_t UseFreePort() {
    Port = FreeTcpPort();
    Form.ServerPortEdit->setText(QString::number(Port));
    return Port;
  }

  void UseNullDevice() { Form.RadioGroup4->setCurrentIndex(NullDeviceIndex); }

  // A fresh pty mapped as COM<Index+1> and selected in the "COM Port" list.
  // An earlier pty of this fixture is closed first.
  TFormPty& UsePty(int Index = 0) {
    Pty = std::make_unique<TFormPty>();
    Form.VaComm1->Ports["COM" + std::to_string(Index + 1)] = Pty->SlavePath();
    Form.RadioGroup4->setCurrentIndex(Index);
    return *Pty;
  }

  // Presses "Run!" as the event loop would (a SilentAbort ends it quietly);
  // true when a session is running afterwards.
  bool PressRun() {
    Dispatch([this] { Form.BitBtn1Click(); });
    return Form.SessionRunning();
  }

  bool StartNullSession(int TdmaIndex = 0) {
    Form.CBTDMA->setCurrentIndex(TdmaIndex);
    UseNullDevice();
    UseFreePort();
    return PressRun();
  }

  bool StartPtySession(int TdmaIndex = 0, int ComIndex = 0) {
    Form.CBTDMA->setCurrentIndex(TdmaIndex);
    UsePty(ComIndex);
    UseFreePort();
    return PressRun();
  }

  int ClientCount() const { return Form.Server->Clients ? Form.Server->Clients->Count() : 0; }

  // Connects a loopback client and waits until the server has accepted it
  // (its connect event has run). Returns nullptr when that does not happen.
  TFormClient* Connect(const std::string& Source = "127.0.0.1") {
    const int Before = ClientCount();
    auto Client = std::make_unique<TFormClient>(Form.Server->Port(), Source);
    if (!Client->IsOpen() || !WaitUntil([&] { return ClientCount() == Before + 1; }, 3000)) return nullptr;
    Peers.push_back(std::move(Client));
    return Peers.back().get();
  }

  // A connected client and the identity of its connection on the server.
  struct TJoined {
    TFormClient* Peer = nullptr;
    TConnId Id;
  };

  TJoined Join(const std::string& Source = "127.0.0.1") {
    TJoined Result;
    Result.Peer = Connect(Source);
    if (Result.Peer) {
      const TSimpleTCPClient* Conn = (*Form.Server->Clients)[ClientCount() - 1];
      Result.Id = TConnId{Conn->Socket(), Conn->Serial()};
    }
    return Result;
  }

  // Closes a client and waits until the server's disconnect event has run.
  bool Disconnect(TFormClient* Client) {
    const int Before = ClientCount();
    Client->Close();
    return WaitUntil([&] { return ClientCount() == Before - 1; }, 3000);
  }

  QStringList ListLines() const {
    QStringList Lines;
    for (int I = 0; I < Form.CLS->count(); ++I) Lines << Form.CLS->item(I)->text();
    return Lines;
  }

  std::unique_ptr<TFormPty> Pty;
  std::vector<std::unique_ptr<TFormClient>> Peers;
  uint16_t Port = 0;
};
