#pragma once
// TMetricsServer: the metrics page over HTTP, on the event loop the bridge
// runs on. GET /metrics answers the page in the Prometheus text format, or in
// OpenMetrics when the request's Accept header asks for it; any other path is
// 404 and any other method on /metrics 405. A request that says
// "Connection: close", and an HTTP/1.0 request that does not say
// "Connection: keep-alive", has its connection closed after the answer.
//
// The connections are bounded (see TGuardedTcpServer): a scraper that holds
// connections open, sends an endless header or never finishes its request
// costs at most a few kB and a few seconds, and never a bridge client's
// service. The page is built only when asked for; nothing here runs between
// scrapes except the connections' deadlines.

#include <QAbstractHttpServer>
#include <QHttpServerResponder>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "metrics/exposition.h"
#include "metrics/guardedtcpserver.h"
#include "metrics/listenaddress.h"

namespace quillan {

class TMetricsServer : public QAbstractHttpServer {
  Q_OBJECT
public:
  // Source gives the page's families at each request; it runs on the event
  // loop's thread, inside the request's handler.
  using TPageSource = std::function<std::vector<TMetricFamily>()>;

  explicit TMetricsServer(TPageSource Source, TConnectionLimits Limits = {}, QObject* Parent = nullptr);

  // Starts listening on Address. False, with the system's words in Why
  // ("Address already in use"), when the port cannot be opened; nothing is
  // served then.
  bool Listen(const TListenAddress& Address, std::string& Why);
  // The port listened on; 0 before a successful Listen.
  uint16_t Port() const;
  // The address listened on as the socket has it ("[::]:9773"); empty
  // before a successful Listen.
  std::string AddressText() const;
  // Connections held now.
  int OpenConnections() const { return Listener ? Listener->OpenConnections() : 0; }

protected:
  bool handleRequest(const QHttpServerRequest& Request, QTcpSocket* Socket) override;
  void missingHandler(const QHttpServerRequest& Request, QTcpSocket* Socket) override;

private:
  using TStatus = QHttpServerResponder::StatusCode;
  // What a request is answered.
  struct TReply {
    TStatus Status;
    QByteArray ContentType;
    QByteArray Body;
  };
  // Builds the page for GET /metrics; throws what the source throws.
  TReply ReplyTo(const QHttpServerRequest& Request) const;

  TPageSource Source;
  TConnectionLimits Limits;
  TGuardedTcpServer* Listener = nullptr;
};

}  // namespace quillan
