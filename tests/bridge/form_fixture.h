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
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <memory>
#include <netinet/in.h>
#include <pty.h>
#include <string>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include "app/Unit1.h"
#include "platform/application.h"
#include "platform/serial.h"
#include "platform/timer.h"
#include "tests/support/tempdir.h"
#include "tests/support/wait.h"

// A TCP port that was free a moment ago: bound on port 0 by a probe socket,
// read back, released.
inline uint16_t FreeTcpPort() {
  const int Probe = ::socket(AF_INET, SOCK_STREAM, 0);
  if (Probe < 0) return 0;
  sockaddr_in Address{};
  Address.sin_family = AF_INET;
  Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  Address.sin_port = 0;
  uint16_t Port = 0;
  socklen_t Length = sizeof(Address);
  if (::bind(Probe, reinterpret_cast<sockaddr*>(&Address), sizeof(Address)) == 0 &&
      ::getsockname(Probe, reinterpret_cast<sockaddr*>(&Address), &Length) == 0)
    Port = ntohs(Address.sin_port);
  ::close(Probe);
  return Port;
}

// One loopback TCP client, from a chosen source address of 127.0.0.0/8.
class TFormClient {
public:
  TFormClient(uint16_t Port, const std::string& Source = "127.0.0.1") : SourceAddress(Source) {
    Fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (Fd < 0) return;
    sockaddr_in Local{};
    Local.sin_family = AF_INET;
    ::inet_pton(AF_INET, Source.c_str(), &Local.sin_addr);
    if (::bind(Fd, reinterpret_cast<sockaddr*>(&Local), sizeof(Local)) != 0) return Close();
    sockaddr_in Remote{};
    Remote.sin_family = AF_INET;
    Remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    Remote.sin_port = htons(Port);
    if (::connect(Fd, reinterpret_cast<sockaddr*>(&Remote), sizeof(Remote)) != 0) return Close();
    ::fcntl(Fd, F_SETFL, ::fcntl(Fd, F_GETFL) | O_NONBLOCK);
  }
  ~TFormClient() { Close(); }
  TFormClient(const TFormClient&) = delete;
  TFormClient& operator=(const TFormClient&) = delete;

  bool IsOpen() const { return Fd >= 0; }
  const std::string& Source() const { return SourceAddress; }

  // Sends every byte (loopback takes small amounts at once).
  bool Send(const std::string& Bytes) {
    size_t Done = 0;
    while (Fd >= 0 && Done < Bytes.size()) {
      const ssize_t N = ::send(Fd, Bytes.data() + Done, Bytes.size() - Done, MSG_NOSIGNAL);
      if (N > 0) Done += size_t(N);
      else if (N < 0 && errno != EAGAIN && errno != EINTR) return false;
    }
    return Done == Bytes.size();
  }

  // Everything received so far (takes what is waiting, without blocking).
  const std::string& Received() {
    char Buffer[4096];
    while (Fd >= 0) {
      const ssize_t N = ::recv(Fd, Buffer, sizeof(Buffer), 0);
      if (N > 0) {
        Data.append(Buffer, size_t(N));
        continue;
      }
      if (N == 0 || (errno != EAGAIN && errno != EINTR)) PeerGone = true;
      break;
    }
    return Data;
  }
  // The server closed or reset the connection (seen by Received).
  bool PeerClosed() {
    Received();
    return PeerGone;
  }

  void Close() {
    if (Fd >= 0) ::close(Fd);
    Fd = -1;
  }

private:
  int Fd = -1;
  std::string SourceAddress;
  std::string Data;
  bool PeerGone = false;
};

// A pseudo-terminal pair: the component opens the slave path as its device,
// the test holds the master side. Closing the master hangs the device up.
class TFormPty {
public:
  TFormPty() {
    int Slave = -1;
    if (::openpty(&Master, &Slave, nullptr, nullptr, nullptr) != 0) {
      Master = -1;
      return;
    }
    termios Raw{};
    ::tcgetattr(Slave, &Raw);
    ::cfmakeraw(&Raw);
    ::tcsetattr(Slave, TCSANOW, &Raw);
    SlaveName = ::ttyname(Slave);
    ::close(Slave);
    ::fcntl(Master, F_SETFL, ::fcntl(Master, F_GETFL) | O_NONBLOCK);
  }
  ~TFormPty() { CloseMaster(); }
  TFormPty(const TFormPty&) = delete;
  TFormPty& operator=(const TFormPty&) = delete;

  bool IsOpen() const { return Master >= 0; }
  const std::string& SlavePath() const { return SlaveName; }

  // Bytes for the component to read.
  bool Write(const std::string& Bytes) {
    size_t Done = 0;
    while (Master >= 0 && Done < Bytes.size()) {
      const ssize_t N = ::write(Master, Bytes.data() + Done, Bytes.size() - Done);
      if (N > 0) Done += size_t(N);
      else if (N < 0 && errno != EAGAIN && errno != EINTR) return false;
    }
    return Done == Bytes.size();
  }
  // Everything the component has written so far.
  const std::string& Received() {
    char Buffer[4096];
    while (Master >= 0) {
      const ssize_t N = ::read(Master, Buffer, sizeof(Buffer));
      if (N <= 0) break;
      Data.append(Buffer, size_t(N));
    }
    return Data;
  }

  void CloseMaster() {
    if (Master >= 0) ::close(Master);
    Master = -1;
  }

private:
  int Master = -1;
  std::string SlaveName;
  std::string Data;
};

class TFormFixture : public ::testing::Test {
protected:
  static constexpr int NullIndex = 256;

  TFormFixture() : SavedDir(QDir::currentPath()) {
    Form.Bridge.AppDir = Temp.Path();
    Form.Bridge.AppBaseName = "quillan";
    Form.Bridge.TxIdle = true;
    Form.Bridge.AccessHolder = {};
    Form.Bridge.PortOpen = false;
    Form.Bridge.ErrorCount = 0;
    Form.Bridge.AccessDeniedMsg = "\r\n" + std::string(DeniedText) + "\r\n";
    Form.Bridge.AccessAllowedMsg = "\r\n" + std::string(AllowedText) + "\r\n";
  }

  ~TFormFixture() override {
    Peers.clear();
    if (Form.BitBtn3->isEnabled()) Dispatch([this] { Form.BitBtn3Click(); });
    Form.Server->SetListen(false);
    // FormCreate may have hooked this window into the application object.
    TApplication::Instance().OnException = nullptr;
    // A session start moves the process into the (temporary) program folder.
    QDir::setCurrent(SavedDir);
  }

  static constexpr const char* DeniedText =
      "You do not have access to the remote serial port at this time, please wait.";
  static constexpr const char* AllowedText = "You have gained access to the remote serial port now.";

  // The "Server Port" edit gets a port that is free now; returns it.
  uint16_t UseFreePort() {
    Port = FreeTcpPort();
    Form.ServerPortEdit->setText(QString::number(Port));
    return Port;
  }

  void UseNullDevice() { Form.RadioGroup4->setCurrentIndex(NullIndex); }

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

  TTempDir Temp;
  QString SavedDir;
  std::unique_ptr<TFormPty> Pty;
  TForm1 Form{Temp.File("quillan")};
  std::vector<std::unique_ptr<TFormClient>> Peers;
  uint16_t Port = 0;
};
