#include "metrics/metricsserver.h"

#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QTcpSocket>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/application.h"

namespace quillan {

namespace {

// A listening socket on Address, made here rather than by QTcpServer so a
// failure is told in the system's words. -1, with Why, on failure.
int OpenListeningSocket(const TListenAddress& Address, std::string& Why) {
  sockaddr_storage Storage{};
  socklen_t Length = 0;
  // No address: every address of both families, through one dual-stack
  // socket as the bridge's own server does; IPv4 alone where the machine
  // has no IPv6.
  bool DualStack = Address.Host.empty();
  if (DualStack) {
    const int Probe = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (Probe < 0)
      DualStack = false;
    else
      ::close(Probe);
  }
  if (DualStack || Address.Host.find(':') != std::string::npos) {
    auto& In6 = reinterpret_cast<sockaddr_in6&>(Storage);
    In6.sin6_family = AF_INET6;
    In6.sin6_port = htons(Address.Port);
    In6.sin6_addr = in6addr_any;
    if (!DualStack) ::inet_pton(AF_INET6, Address.Host.c_str(), &In6.sin6_addr);
    Length = sizeof In6;
  } else {
    auto& In = reinterpret_cast<sockaddr_in&>(Storage);
    In.sin_family = AF_INET;
    In.sin_port = htons(Address.Port);
    In.sin_addr.s_addr = htonl(INADDR_ANY);
    if (!Address.Host.empty()) ::inet_pton(AF_INET, Address.Host.c_str(), &In.sin_addr);
    Length = sizeof In;
  }
  const int Fd = ::socket(Storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (Fd < 0) {
    Why = std::strerror(errno);
    return -1;
  }
  // As the bridge's own server: a port with only closed connections
  // lingering is taken again at once.
  const int On = 1;
  ::setsockopt(Fd, SOL_SOCKET, SO_REUSEADDR, &On, sizeof On);
  if (DualStack) {
    const int Off = 0;
    ::setsockopt(Fd, IPPROTO_IPV6, IPV6_V6ONLY, &Off, sizeof Off);
  }
  if (::bind(Fd, reinterpret_cast<const sockaddr*>(&Storage), Length) != 0 || ::listen(Fd, SOMAXCONN) != 0) {
    Why = std::strerror(errno);
    ::close(Fd);
    return -1;
  }
  return Fd;
}

// Whether the request's Connection header lists "close".
bool WantsClose(const QHttpServerRequest& Request) {
  for (const QByteArray& Option : Request.value("connection").split(','))
    if (Option.trimmed().compare("close", Qt::CaseInsensitive) == 0) return true;
  return false;
}

}  // namespace

TMetricsServer::TMetricsServer(TPageSource PageSource, TConnectionLimits ConnectionLimits, QObject* Parent)
    : QAbstractHttpServer(Parent), Source(std::move(PageSource)), Limits(ConnectionLimits) {}

bool TMetricsServer::Listen(const TListenAddress& Address, std::string& Why) {
  const int Fd = OpenListeningSocket(Address, Why);
  if (Fd < 0) return false;
  auto* Server = new TGuardedTcpServer(Limits, this);
  if (!Server->setSocketDescriptor(Fd)) {
    Why = Server->errorString().toStdString();
    delete Server;
    ::close(Fd);
    return false;
  }
  bind(Server);
  Listener = Server;
  return true;
}

uint16_t TMetricsServer::Port() const { return Listener ? Listener->serverPort() : 0; }

std::string TMetricsServer::AddressText() const {
  return Listener ? BoundAddressText(int(Listener->socketDescriptor())) : std::string();
}

bool TMetricsServer::handleRequest(const QHttpServerRequest& Request, QTcpSocket* Socket) {
  // An entry from the event loop: nothing may unwind into Qt. A page that
  // could not be built is answered 500 and reported as any failure is.
  TReply Reply{TStatus::InternalServerError, "text/plain; charset=utf-8", "The page could not be built\n"};
  Dispatch([&] { Reply = ReplyTo(Request); });
  // HTTP/1.0 closes after the answer unless the request asks to keep the
  // connection; HTTP/1.1 keeps it unless the request asks to close.
  const TRequestHead Head = Listener ? Listener->RequestHead(Socket) : TRequestHead{};
  const bool Close = WantsClose(Request) || !KeepsConnectionOpen(Head);
  QHttpServerResponder Responder = makeResponder(Request, Socket);
  Responder.writeStatusLine(Reply.Status);
  Responder.writeHeader("Content-Type", Reply.ContentType);
  Responder.writeHeader("Content-Length", QByteArray::number(Reply.Body.size()));
  if (Reply.Status == TStatus::MethodNotAllowed) Responder.writeHeader("Allow", "GET");
  if (Close)
    Responder.writeHeader("Connection", "close");
  else if (Head.Http10)
    Responder.writeHeader("Connection", "keep-alive");
  Responder.writeBody(Reply.Body);
  if (Listener) Listener->RequestAnswered(Socket);
  if (Close) Socket->disconnectFromHost();
  return true;
}

void TMetricsServer::missingHandler(const QHttpServerRequest& Request, QTcpSocket* Socket) {
  // Not reached: handleRequest answers every request.
  makeResponder(Request, Socket).write(TStatus::NotFound);
}

TMetricsServer::TReply TMetricsServer::ReplyTo(const QHttpServerRequest& Request) const {
  const QByteArray Text = "text/plain; charset=utf-8";
  if (Request.url().path() != QLatin1String("/metrics"))
    return {TStatus::NotFound, Text, "Not found: the metrics page is /metrics\n"};
  if (Request.method() != QHttpServerRequest::Method::Get)
    return {TStatus::MethodNotAllowed, Text, "Only GET is served here\n"};
  const TExpositionFormat Format = NegotiateExposition(Request.value("accept").toStdString());
  const std::string Page = RenderExposition(Source(), Format);
  return {TStatus::Ok, QByteArray::fromStdString(ExpositionContentType(Format)),
          QByteArray(Page.data(), qsizetype(Page.size()))};
}

}  // namespace quillan
