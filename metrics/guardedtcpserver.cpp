#include "metrics/guardedtcpserver.h"

#include <QTcpSocket>
#include <QTimer>

#include <sys/socket.h>
#include <unistd.h>

namespace quillan {

namespace {

QByteArray Answer(const char* Status) {
  return QByteArray("HTTP/1.1 ") + Status + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

}  // namespace

TGuardedTcpServer::TGuardedTcpServer(TConnectionLimits Bounds, QObject* Parent)
    : QTcpServer(Parent), Limits(Bounds) {
  connect(this, &QTcpServer::acceptError, this, [this] {
    QTimer::singleShot(1000, this, [this] { resumeAccepting(); });
  });
}

TGuardedTcpServer::~TGuardedTcpServer() {
  // The sockets are children of this object or of the HTTP server and go
  // with them; their destroyed signals must not reach a half-gone map.
  for (auto& [Socket, Guard] : Guards) disconnect(Socket, nullptr, this, nullptr);
}

void TGuardedTcpServer::incomingConnection(qintptr Descriptor) {
  const int Fd = static_cast<int>(Descriptor);
  if (OpenConnections() >= Limits.MaxConnections) {
    // Refused before any Qt object exists: one non-blocking send and a close.
    const QByteArray Busy = Answer("503 Service Unavailable");
    (void)::send(Fd, Busy.constData(), size_t(Busy.size()), MSG_DONTWAIT | MSG_NOSIGNAL);
    ::close(Fd);
    return;
  }
  auto* Socket = new QTcpSocket(this);
  if (!Socket->setSocketDescriptor(Descriptor)) {
    delete Socket;
    ::close(Fd);
    return;
  }
  Socket->setReadBufferSize(Limits.MaxRequestBytes + 1);
  TGuard& Guard = Guards[Socket];
  Guard.Deadline = new QTimer(Socket);
  Guard.Deadline->setSingleShot(true);
  Guard.Deadline->setInterval(Limits.IdleTimeoutMs);
  connect(Guard.Deadline, &QTimer::timeout, this, [this, Socket] { Drop(Socket); });
  Guard.Deadline->start();
  // Connected before the HTTP server connects its own reader, so this runs first.
  connect(Socket, &QTcpSocket::readyRead, this, [this, Socket] { BytesArrived(Socket); });
  connect(Socket, &QObject::destroyed, this, [this, Socket] { Guards.erase(Socket); });
  addPendingConnection(Socket);
}

TRequestHead TGuardedTcpServer::RequestHead(QTcpSocket* Socket) const {
  const auto Found = Guards.find(Socket);
  return Found == Guards.end() ? TRequestHead{} : ReadRequestHead(Found->second.Head);
}

void TGuardedTcpServer::RequestAnswered(QTcpSocket* Socket) {
  const auto Found = Guards.find(Socket);
  if (Found == Guards.end()) return;
  TGuard& Guard = Found->second;
  Guard.Received = 0;
  // A request sent right behind this one keeps its bytes.
  const TRequestHead Head = ReadRequestHead(Guard.Head);
  Guard.Head.erase(0, Head.Complete ? Head.Length : Guard.Head.size());
  Guard.Deadline->start();
}

void TGuardedTcpServer::BytesArrived(QTcpSocket* Socket) {
  const auto Found = Guards.find(Socket);
  if (Found == Guards.end()) return;
  // The HTTP server reads everything at each notice and keeps it in the
  // socket until the request is complete, so what is available now is new.
  Found->second.Received += Socket->bytesAvailable();
  if (Found->second.Received > Limits.MaxRequestBytes) {
    Refuse(Socket, "431 Request Header Fields Too Large");
    return;
  }
  Found->second.Head += Socket->peek(Socket->bytesAvailable()).toStdString();
}

void TGuardedTcpServer::Refuse(QTcpSocket* Socket, const char* Status) {
  // Nobody reads this socket again, the HTTP server included: the notice
  // being delivered stops here.
  disconnect(Socket, &QTcpSocket::readyRead, nullptr, nullptr);
  Socket->write(Answer(Status));
  Socket->disconnectFromHost();
  // The deadline still ends it should the peer not take the answer.
}

void TGuardedTcpServer::Drop(QTcpSocket* Socket) {
  // The HTTP server deletes a socket it still watches when it disconnects;
  // one it has let go of is deleted here. Either way it is gone once the
  // event loop turns.
  Guards.erase(Socket);
  disconnect(Socket, nullptr, this, nullptr);
  Socket->abort();
  Socket->deleteLater();
}

}  // namespace quillan
