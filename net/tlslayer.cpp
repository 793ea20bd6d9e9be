#include "net/tlslayer.h"

#include <algorithm>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "net/tlsservercontext.h"
#include "net/x509text.h"

namespace {

// The content type of a TLS handshake record: every TLS client starts with one.
constexpr unsigned char HandshakeRecord = 0x16;

// Plaintext goes to SSL_write at most this much at a time: one call makes at
// most a few full records.
constexpr size_t WriteSlice = 64 * 1024;

}  // namespace

TTlsLayer::TTlsLayer(std::shared_ptr<const TTlsServerContext> Owner) : Context(std::move(Owner)) {
  Ssl = Context ? SSL_new(Context->Handle()) : nullptr;
  Incoming = BIO_new(BIO_s_mem());
  Outgoing = BIO_new(BIO_s_mem());
  if (!Ssl || !Incoming || !Outgoing) {
    BIO_free(Incoming);
    BIO_free(Outgoing);
    SSL_free(Ssl);
    Ssl = nullptr;
    Incoming = Outgoing = nullptr;
    ERR_clear_error();
    FFailure = "TLS failed: out of memory";
    return;
  }
  // Reading an empty buffer is "want more", not the end of the stream.
  BIO_set_mem_eof_return(Incoming, -1);
  BIO_set_mem_eof_return(Outgoing, -1);
  SSL_set_bio(Ssl, Incoming, Outgoing);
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

void TTlsLayer::TakeOutput(std::string& Into) {
  char* Data = nullptr;
  const long Length = BIO_get_mem_data(Outgoing, &Data);
  if (Length <= 0) return;
  Into.append(Data, static_cast<size_t>(Length));
  (void)BIO_reset(Outgoing);
}

std::string TTlsLayer::HandshakeFailureWords(int Result) {
  const int Kind = SSL_get_error(Ssl, Result);
  if (Kind == SSL_ERROR_ZERO_RETURN) return "TLS handshake failed: the client ended it";
  const unsigned long Error = ERR_peek_error();
  if (ERR_GET_LIB(Error) == ERR_LIB_SSL) {
    switch (ERR_GET_REASON(Error)) {
      case SSL_R_PEER_DID_NOT_RETURN_A_CERTIFICATE:
        return "TLS handshake failed: no client certificate";
      case SSL_R_CERTIFICATE_VERIFY_FAILED:
        return std::string("TLS handshake failed: certificate verify failed (") +
               X509_verify_cert_error_string(SSL_get_verify_result(Ssl)) + ")";
      case SSL_R_HTTP_REQUEST:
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
  if (SSL_get_error(Ssl, Result) == SSL_ERROR_WANT_READ) return true;
  return Fail(HandshakeFailureWords(Result));
}

bool TTlsLayer::ReadRecords(std::string& Plain, std::string& Reply) {
  char Buffer[16 * 1024];
  for (;;) {
    ERR_clear_error();
    const int Count = SSL_read(Ssl, Buffer, sizeof Buffer);
    if (Count > 0) {
      Plain.append(Buffer, static_cast<size_t>(Count));
      continue;
    }
    // Reading may answer the peer (a key update), and the close below writes.
    const int Kind = SSL_get_error(Ssl, Count);
    if (Kind == SSL_ERROR_WANT_READ) break;
    if (Kind == SSL_ERROR_ZERO_RETURN) {
      // The peer ended the session in order; its TCP close follows. Answer
      // with ours and drop whatever else comes.
      PeerClosed = true;
      ERR_clear_error();
      (void)SSL_shutdown(Ssl);
      break;
    }
    TakeOutput(Reply);
    return Fail("TLS failed: " + TakeOpenSslReason("the connection could not go on"));
  }
  TakeOutput(Reply);
  ERR_clear_error();
  return true;
}

bool TTlsLayer::Encrypt(std::string_view Plain, std::string& Wire) {
  while (!Plain.empty()) {
    const size_t Slice = std::min(Plain.size(), WriteSlice);
    ERR_clear_error();
    // Into a memory buffer SSL_write takes everything or fails.
    const int Written = SSL_write(Ssl, Plain.data(), static_cast<int>(Slice));
    if (Written <= 0) {
      TakeOutput(Wire);
      return Fail("TLS failed: " + TakeOpenSslReason("cannot send"));
    }
    Plain.remove_prefix(static_cast<size_t>(Written));
  }
  TakeOutput(Wire);
  return true;
}

bool TTlsLayer::FromWire(std::string_view Wire, std::string& Plain, std::string& Reply) {
  if (!Ssl || !FFailure.empty()) return false;
  if (PeerClosed || Wire.empty()) return true;
  if (!FirstByteSeen) {
    FirstByteSeen = true;
    if (static_cast<unsigned char>(Wire[0]) != HandshakeRecord) return Fail("TLS handshake failed: not TLS");
  }
  if (BIO_write(Incoming, Wire.data(), static_cast<int>(Wire.size())) != static_cast<int>(Wire.size()))
    return Fail("TLS failed: out of memory");
  if (!HandshakeDone) {
    if (!Handshake(Reply)) return false;
    if (!HandshakeDone) return true;
  }
  return ReadRecords(Plain, Reply);
}

bool TTlsLayer::ToWire(std::string_view Plain, std::string& Wire) {
  if (!Ssl || !FFailure.empty()) return false;
  if (PeerClosed) return true;
  if (!HandshakeDone) {
    if (Held.size() + Plain.size() > MaxHeldPlain)
      return Fail("TLS failed: more than " + std::to_string(MaxHeldPlain / 1024) +
                  " KiB to send before the handshake was done");
    Held.append(Plain);
    return true;
  }
  return Encrypt(Plain, Wire);
}
