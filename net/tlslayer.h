#pragma once
// TLS on one accepted connection, as the server side: a stream layer
// (net/streamlayer.h) over two memory buffers, so OpenSSL never touches the
// socket and never blocks. The handshake moves forward with every FromWire;
// its answers come back in Reply. The connection is Ready() once the
// handshake is done; plaintext the user sends before that is held back,
// within MaxHeldPlain, and goes out as soon as it is.
//
// Failure() says in words why FromWire or ToWire returned false:
//   "TLS handshake failed: not TLS"                   the first byte is not a TLS handshake record
//   "TLS handshake failed: no client certificate"     mutual TLS, and the client showed none
//   "TLS handshake failed: certificate verify failed (certificate has expired)"
//   "TLS handshake failed: <OpenSSL's reason>"        any other handshake failure
//   "TLS failed: <OpenSSL's reason>"                  a bad record after the handshake
// Description() tells the subject of the client's certificate, for the
// client list's tooltip: "TLS client certificate: CN=alice,O=Example", or
// "TLS, no client certificate".

#include <memory>
#include <string>
#include <string_view>

#include "net/streamlayer.h"

struct ssl_st;
struct bio_st;

namespace quillan {

class TTlsServerContext;

class TTlsLayer : public TStreamLayer {
public:
  // The layer keeps Context alive for the life of its connection, so a
  // context loaded again later serves new connections only.
  explicit TTlsLayer(std::shared_ptr<const TTlsServerContext> Context);
  ~TTlsLayer() override;
  TTlsLayer(const TTlsLayer&) = delete;
  TTlsLayer& operator=(const TTlsLayer&) = delete;

  bool FromWire(std::string_view Wire, std::string& Plain, std::string& Reply) override;
  bool ToWire(std::string_view Plain, std::string& Wire) override;
  bool Ready() const override { return HandshakeDone; }
  std::string Failure() const override { return FFailure; }
  std::string Description() const override;

  // Plaintext held back before the handshake is done; more fails the connection.
  static constexpr size_t MaxHeldPlain = 64 * 1024;

private:
  bool Handshake(std::string& Reply);
  bool ReadRecords(std::string& Plain, std::string& Reply);
  bool Encrypt(std::string_view Plain, std::string& Wire);
  void TakeOutput(std::string& Into);
  bool Fail(const std::string& Words);
  std::string HandshakeFailureWords(int Result);

  std::shared_ptr<const TTlsServerContext> Context;
  ssl_st* Ssl = nullptr;
  bio_st* Incoming = nullptr;  // owned by Ssl
  bio_st* Outgoing = nullptr;  // owned by Ssl
  bool HandshakeDone = false;
  bool FirstByteSeen = false;
  // The peer ended the TLS session (close_notify): later bytes either way are dropped.
  bool PeerClosed = false;
  std::string Held;
  std::string FFailure;
  std::string ClientSubject;
};

}  // namespace quillan
