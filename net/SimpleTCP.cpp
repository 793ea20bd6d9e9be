#include "net/SimpleTCP.h"

#include <QTimerEvent>

namespace {
uint64_t NextSerial = 1;
}

int TProofList::IndexOf(const TSimpleTCPClient* Item) const {
  for (size_t I = 0; I < Items.size(); ++I)
    if (Items[I] == Item) return static_cast<int>(I);
  return -1;
}

void TProofList::Clear() {
  while (!Items.empty()) {
    TSimpleTCPClient* Item = Items.back();
    Items.pop_back();
    delete Item;
  }
}

TTimerComponent::TTimerComponent(QObject* Owner) : QObject(Owner) {}
TTimerComponent::~TTimerComponent() = default;
void TTimerComponent::SetTimerEnabled(bool Value) { FTimerEnabled = Value; }
void TTimerComponent::SetTimerInterval(int Value) { FTimerInterval = Value; }
void TTimerComponent::UpdateTimer() {}
void TTimerComponent::timerEvent(QTimerEvent*) {}

TCustomSocket::TCustomSocket(QObject* Owner) : TTimerComponent(Owner), FSerial(NextSerial++) {}
TCustomSocket::~TCustomSocket() = default;
int32_t TCustomSocket::SendBuffer(TCustomSocket*, const char*, int32_t) { return 0; }
int32_t TCustomSocket::ReceiveBuffer(TCustomSocket*, char*, int32_t) { return 0; }
int32_t TCustomSocket::ReceiveStream(TCustomSocket*, TMemoryStream&, int32_t) { return 0; }
void TCustomSocket::HandleError(int32_t, int32_t) {}
void TCustomSocket::ChangeListen(bool Value) { FListen = Value; }
void TCustomSocket::ChangeHost(const std::string& Value) { FHost = Value; }
void TCustomSocket::ChangePort(uint16_t Value) { FPort = Value; }
void TCustomSocket::Close() {}
void TCustomSocket::SocketNotification(int32_t, int, int32_t) {}

TSimpleTCPClient::TSimpleTCPClient(QObject* Owner) : TCustomSocket(Owner) {}
TSimpleTCPClient::~TSimpleTCPClient() = default;
void TSimpleTCPClient::HandleConnectionLost() {}
void TSimpleTCPClient::TimerTick() {}
void TSimpleTCPClient::HandleError(int32_t, int32_t) {}
void TSimpleTCPClient::ChangeListen(bool Value) { FListen = Value; }
void TSimpleTCPClient::Open() {}
void TSimpleTCPClient::Close() {}
void TSimpleTCPClient::HandleConnect() {}
void TSimpleTCPClient::HandleClose(int32_t) {}
void TSimpleTCPClient::HandleDataAvailable(TCustomSocket*, int32_t, bool&) {}
void TSimpleTCPClient::HandleRead(TCustomSocket*, TMemoryStream&) {}

TSimpleTCPServer::TSimpleTCPServer(QObject* Owner) : TCustomSocket(Owner) { Clients = &OwnClients; }
TSimpleTCPServer::~TSimpleTCPServer() = default;
std::string TSimpleTCPServer::LocalHostName() const { return {}; }
std::string TSimpleTCPServer::LocalIP() const { return {}; }
void TSimpleTCPServer::HandleError(int32_t, int32_t) {}
void TSimpleTCPServer::Open() {}
void TSimpleTCPServer::Close() {}
void TSimpleTCPServer::HandleConnect() {}
void TSimpleTCPServer::HandleClose(int32_t) {}
void TSimpleTCPServer::HandleDataAvailable(TCustomSocket*, int32_t, bool&) {}
void TSimpleTCPServer::HandleRead(TCustomSocket*, TMemoryStream&) {}
