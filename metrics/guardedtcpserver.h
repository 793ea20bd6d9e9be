#pragma once
// TGuardedTcpServer: the listening side of the metrics page, with the bounds
// that keep a misbehaving scraper, or many, from costing the bridge anything
// but a little time on the shared event loop. The HTTP server takes its
// connections from here as from any QTcpServer.
//
//   MaxConnections   connections held at once; one more is answered "503
//                    Service Unavailable" and closed at once
//   MaxRequestBytes  bytes a connection may send before its request is
//                    complete; past that it is answered "431 Request Header
//                    Fields Too Large" and closed. The socket never buffers
//                    more than this, so memory stays bounded too
//   IdleTimeoutMs    time a connection may take, from its start or from its
//                    last answer, to complete a request; then it is closed
//                    (a scraper reconnects for its next scrape)
//
// A failed accept (no descriptors left) pauses accepting for a second
// instead of for good.

#include <QTcpServer>

#include <cstdint>
#include <string>
#include <unordered_map>

#include "metrics/requesthead.h"

class QTcpSocket;
class QTimer;

namespace quillan {

struct TConnectionLimits {
  int MaxConnections = 16;
  int64_t MaxRequestBytes = 16 * 1024;
  int IdleTimeoutMs = 5000;
};

class TGuardedTcpServer : public QTcpServer {
  Q_OBJECT
public:
  explicit TGuardedTcpServer(TConnectionLimits Limits, QObject* Parent = nullptr);
  ~TGuardedTcpServer() override;

  // The head of the request being answered on Socket, as far as it arrived.
  TRequestHead RequestHead(QTcpSocket* Socket) const;
  // A request on Socket has been answered: its byte count and its time
  // start afresh. Runs inside the HTTP server's request handler.
  void RequestAnswered(QTcpSocket* Socket);
  // Connections held now.
  int OpenConnections() const { return static_cast<int>(Guards.size()); }

protected:
  void incomingConnection(qintptr Descriptor) override;

private:
  struct TGuard {
    QTimer* Deadline = nullptr;  // a child of the socket
    int64_t Received = 0;
    // What arrived since the last answer, for the request's head (bounded
    // by MaxRequestBytes, as Received is).
    std::string Head;
  };
  // Counts what arrived; runs before the HTTP server reads it.
  void BytesArrived(QTcpSocket* Socket);
  // Answers Status and closes; the HTTP server no longer reads the socket.
  void Refuse(QTcpSocket* Socket, const char* Status);
  void Drop(QTcpSocket* Socket);

  TConnectionLimits Limits;
  std::unordered_map<QTcpSocket*, TGuard> Guards;
};

}  // namespace quillan
