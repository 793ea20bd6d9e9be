#pragma once
// TLS on one outgoing connection, as the client side: a stream layer
// (net/streamlayer.h) over two memory buffers, as the server's TTlsLayer, so
// OpenSSL never touches the socket. The first FromWire (with no bytes, once
// connected) sends the ClientHello; the handshake moves on with every read.
// Plaintext sent before the handshake is done waits, within MaxHeldPlain.
//
// The server's certificate is checked against the authorities of
// Authority (a PEM file) or, without one, the system's, and must name the
// host connected to (a DNS name, or an IP address given as one); Insecure
// skips both checks. A client certificate and its key are shown to a server
// that asks for one.
//
// Failure() says in words why FromWire or ToWire returned false:
//   "TLS handshake failed: certificate verify failed (self-signed certificate)"
//   "TLS handshake failed: <OpenSSL's reason>"
//   "TLS failed: <OpenSSL's reason>"

#include <memory>
#include <string>
#include <string_view>

#include "net/streamlayer.h"

struct ssl_ctx_st;
struct ssl_st;
struct bio_st;

namespace quillan {

struct TTlsClientFiles {
  std::string Certificate;  // empty: no client certificate
  std::string Key;
  std::string Authority;    // empty: the system's authorities
  bool Insecure = false;
};

// The files loaded once for every connection of a run.
class TTlsClientContext {
public:
  // Refused with words in Why (naming the file) when a file cannot be read
  // or holds no certificate or key, or the key does not match.
  static std::shared_ptr<TTlsClientContext> Load(const TTlsClientFiles& Files, std::string& Why);
  ~TTlsClientContext();
  TTlsClientContext(const TTlsClientContext&) = delete;
  TTlsClientContext& operator=(const TTlsClientContext&) = delete;
  ssl_ctx_st* Handle() const { return Context; }
  bool Insecure() const { return FInsecure; }

private:
  explicit TTlsClientContext(ssl_ctx_st* Owned, bool Insecure) : Context(Owned), FInsecure(Insecure) {}
  ssl_ctx_st* Context;
  bool FInsecure;
};

class TTlsClientLayer : public TStreamLayer {
public:
  // Host: the name or address connected to, which the certificate must name.
  TTlsClientLayer(std::shared_ptr<const TTlsClientContext> Context, const std::string& Host);
  ~TTlsClientLayer() override;
  TTlsClientLayer(const TTlsClientLayer&) = delete;
  TTlsClientLayer& operator=(const TTlsClientLayer&) = delete;

  bool FromWire(std::string_view Wire, std::string& Plain, std::string& Reply) override;
  bool ToWire(std::string_view Plain, std::string& Wire) override;
  bool Ready() const override { return HandshakeDone; }
  std::string Failure() const override { return FFailure; }
  // "TLS 1.3, server CN=localhost"
  std::string Description() const override;

  static constexpr size_t MaxHeldPlain = 256 * 1024;

private:
  bool Handshake(std::string& Reply);
  bool ReadRecords(std::string& Plain, std::string& Reply);
  bool Encrypt(std::string_view Plain, std::string& Wire);
  void TakeOutput(std::string& Into);
  bool Fail(const std::string& Words);

  std::shared_ptr<const TTlsClientContext> Context;
  ssl_st* Ssl = nullptr;
  bio_st* Incoming = nullptr;  // owned by Ssl
  bio_st* Outgoing = nullptr;  // owned by Ssl
  bool Started = false;
  bool HandshakeDone = false;
  bool PeerClosed = false;
  std::string Held;
  std::string FFailure;
  std::string ServerSubject;
};

}  // namespace quillan
