/*
 * Holds the server side of TLS on one accepted connection, with the same shape as the client
 * layer. An SSL in accept state runs over two memory BIOs, and FromWire feeds arriving bytes into
 * Incoming. Each call moves the handshake on and, once it is done, decrypts records into Plain,
 * with any bytes OpenSSL must send left in Reply. The first byte must start a handshake record, or
 * the connection fails as not TLS before OpenSSL sees it. ToWire holds plaintext until the
 * handshake is done. The first failure is kept in FFailure, and later calls return false.
 */
#include "net/tlslayer.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "net/tlsservercontext.h"
#include "net/tlsmemory.h"
#include "net/x509text.h"

namespace quillan {

namespace {

// The content type of a TLS handshake record: every TLS client starts with one.
constexpr unsigned char HandshakeRecord = 0x16;

}  // namespace

TTlsLayer::TTlsLayer(std::shared_ptr<const TTlsServerContext> Owner) : Context(std::move(Owner)) {
  // Without an SSL the layer starts failed, so every FromWire and ToWire returns false.
  Ssl = NewMemorySsl(Context ? Context->Handle() : nullptr, Incoming, Outgoing);
  if (!Ssl) {
    FFailure = "TLS failed: out of memory";
    return;
  }
  SSL_set_accept_state(Ssl);
}

TTlsLayer::~TTlsLayer() { SSL_free(Ssl); }

std::string TTlsLayer::Description() const {
  if (!HandshakeDone) return "TLS handshake under way";
  return ClientSubject.empty() ? std::string("TLS, no client certificate") : "TLS client certificate: " + ClientSubject;
}

bool TTlsLayer::Fail(const std::string& Words) {
  if (FFailure.empty()) FFailure = Words;
  ERR_clear_error();
  return false;
}

void TTlsLayer::TakeOutput(std::string& Into) { TakeTlsOutput(Outgoing, Into); }

// Uses peek rather than take, so the error stays queued and the default case can still take
// OpenSSL's reason text.
std::string TTlsLayer::HandshakeFailureWords(int Result) {
  const int Kind = SSL_get_error(Ssl, Result);
  if (Kind == SSL_ERROR_ZERO_RETURN) return "TLS handshake failed: the client ended it";
  const unsigned long Error = ERR_peek_error();
  if (ERR_GET_LIB(Error) == ERR_LIB_SSL) {
    switch (ERR_GET_REASON(Error)) {
      // The server's context requires a client certificate and the client sent none.
      case SSL_R_PEER_DID_NOT_RETURN_A_CERTIFICATE:
        return "TLS handshake failed: no client certificate";
      case SSL_R_CERTIFICATE_VERIFY_FAILED:
        return std::string("TLS handshake failed: certificate verify failed (") +
               X509_verify_cert_error_string(SSL_get_verify_result(Ssl)) + ")";
      case SSL_R_HTTP_REQUEST:
      // The client spoke HTTP, or a proxy request, instead of a ClientHello.
      case SSL_R_HTTPS_PROXY_REQUEST:
        return "TLS handshake failed: not TLS";
      default:
        break;
    }
  }
  return "TLS handshake failed: " + TakeOpenSslReason("the handshake could not go on");
}

bool TTlsLayer::Handshake(std::string& Reply) {
  ERR_clear_error();
  const int Result = SSL_do_handshake(Ssl);
  TakeOutput(Reply);
  if (Result == 1) {
    HandshakeDone = true;
    X509* Peer = SSL_get1_peer_certificate(Ssl);
    ClientSubject = CertificateSubject(Peer);
    X509_free(Peer);
    // What the user sent while the handshake went on goes out first.
    std::string Waiting;
    Waiting.swap(Held);
    return Encrypt(Waiting, Reply);
  }
  // Only WANT_READ means the client's next flight is still to come; every other outcome ends the
  // connection.
  if (SSL_get_error(Ssl, Result) == SSL_ERROR_WANT_READ) return true;
  return Fail(HandshakeFailureWords(Result));
}

bool TTlsLayer::ReadRecords(std::string& Plain, std::string& Reply) {
  if (ReadTlsRecords(Ssl, Outgoing, Plain, Reply, PeerClosed)) return true;
  return Fail("TLS failed: " + TakeOpenSslReason("the connection could not go on"));
}

bool TTlsLayer::Encrypt(std::string_view Plain, std::string& Wire) {
  if (EncryptTls(Ssl, Outgoing, Plain, Wire)) return true;
  return Fail("TLS failed: " + TakeOpenSslReason("cannot send"));
}

bool TTlsLayer::FromWire(std::string_view Wire, std::string& Plain, std::string& Reply) {
  if (!Ssl || !FFailure.empty()) return false;
  // A server speaks only after the client does, so an empty read has nothing to drive.
  if (PeerClosed || Wire.empty()) return true;
  if (!FirstByteSeen) {
    FirstByteSeen = true;
    // Only the first byte of the connection is checked, and it is checked once.
    if (static_cast<unsigned char>(Wire[0]) != HandshakeRecord) return Fail("TLS handshake failed: not TLS");
  }
  if (BIO_write(Incoming, Wire.data(), static_cast<int>(Wire.size())) != static_cast<int>(Wire.size()))
    return Fail("TLS failed: out of memory");
  if (!HandshakeDone) {
    if (!Handshake(Reply)) return false;
    // The handshake needs more bytes before any records can be read.
    if (!HandshakeDone) return true;
  }
  return ReadRecords(Plain, Reply);
}

bool TTlsLayer::ToWire(std::string_view Plain, std::string& Wire) {
  if (!Ssl || !FFailure.empty()) return false;
  if (PeerClosed) return true;
  if (!HandshakeDone) {
    // The check uses the sum, so one large send is refused whole and nothing of it is held.
    if (Held.size() + Plain.size() > MaxHeldPlain)
      return Fail("TLS failed: more than " + std::to_string(MaxHeldPlain / 1024) +
                  " KiB to send before the handshake was done");
    Held.append(Plain);
    return true;
  }
  return Encrypt(Plain, Wire);
}

}  // namespace quillan
