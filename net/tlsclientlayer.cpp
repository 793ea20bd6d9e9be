/*
 * Holds the client side of TLS. Load builds one SSL_CTX from the files: TLS 1.2 at least, no
 * compression or renegotiation, an optional client certificate, and peer verification unless
 * Insecure. Each TTlsClientLayer makes its own SSL from that context over two memory BIOs.
 * FromWire drives the handshake, and its first call produces the ClientHello in Reply; after the
 * handshake it decrypts records into Plain. ToWire keeps plaintext in Held until the handshake is
 * done, then Handshake encrypts those bytes first. The first failure is kept in FFailure, and
 * every later FromWire or ToWire returns false at once.
 */
#include "net/tlsclientlayer.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "net/tlsmemory.h"
#include "net/x509text.h"

namespace quillan {

namespace {

// True for IPv4 or IPv6 address text; the constructor uses it to choose address matching over name
// matching and SNI.
bool IsAddress(const std::string& Host) {
  unsigned char Buffer[16];
  return inet_pton(AF_INET, Host.c_str(), Buffer) == 1 || inet_pton(AF_INET6, Host.c_str(), Buffer) == 1;
}

}  // namespace

std::shared_ptr<TTlsClientContext> TTlsClientContext::Load(const TTlsClientFiles& Files, std::string& Why) {
  ERR_clear_error();
  SSL_CTX* Context = SSL_CTX_new(TLS_client_method());
  if (!Context) {
    Why = "TLS: out of memory";
    return nullptr;
  }
  // Result owns the context from here, so each early return below frees it through the destructor.
  std::shared_ptr<TTlsClientContext> Result(new TTlsClientContext(Context, Files.Insecure));
  SSL_CTX_set_min_proto_version(Context, TLS1_2_VERSION);
  SSL_CTX_set_options(Context, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  if (!Files.Certificate.empty()) {
    if (SSL_CTX_use_certificate_chain_file(Context, Files.Certificate.c_str()) != 1) {
      Why = "client certificate " + Files.Certificate + ": " + TakeOpenSslReason("no certificate in it");
      return nullptr;
    }
    if (SSL_CTX_use_PrivateKey_file(Context, Files.Key.c_str(), SSL_FILETYPE_PEM) != 1) {
      Why = "client key " + Files.Key + ": " + TakeOpenSslReason("no key in it");
      return nullptr;
    }
    if (SSL_CTX_check_private_key(Context) != 1) {
      Why = "client key " + Files.Key + " does not match the certificate " + Files.Certificate;
      // Why carries no OpenSSL reason here, so the queue is cleared to keep this error out of the
      // next reason taken.
      ERR_clear_error();
      return nullptr;
    }
  }
  if (!Files.Insecure) {
    // With no Authority the system's default store is used; otherwise only the PEM file given.
    const bool Loaded = Files.Authority.empty() ? SSL_CTX_set_default_verify_paths(Context) == 1
                                                : SSL_CTX_load_verify_file(Context, Files.Authority.c_str()) == 1;
    if (!Loaded) {
      Why = (Files.Authority.empty() ? std::string("the system's certificate authorities")
                                     : "certificate authorities " + Files.Authority) +
            ": " + TakeOpenSslReason("none could be loaded");
      return nullptr;
    }
    // With no callback, a chain that does not verify ends the handshake, and Handshake reports the
    // verify result.
    SSL_CTX_set_verify(Context, SSL_VERIFY_PEER, nullptr);
  } else {
    SSL_CTX_set_verify(Context, SSL_VERIFY_NONE, nullptr);
  }
  ERR_clear_error();
  return Result;
}

TTlsClientContext::~TTlsClientContext() { SSL_CTX_free(Context); }

TTlsClientLayer::TTlsClientLayer(std::shared_ptr<const TTlsClientContext> Owner, const std::string& Host)
    : Context(std::move(Owner)) {
  // Without an SSL the layer starts failed, so FromWire and ToWire return false.
  Ssl = NewMemorySsl(Context ? Context->Handle() : nullptr, Incoming, Outgoing);
  if (!Ssl) {
    FFailure = "TLS failed: out of memory";
    return;
  }
  SSL_set_connect_state(Ssl);
  if (!Context->Insecure()) {
    X509_VERIFY_PARAM* Param = SSL_get0_param(Ssl);
    // An address must appear in the certificate as an IP entry; no SNI is sent for it, since SNI
    // carries only host names.
    if (IsAddress(Host)) {
      X509_VERIFY_PARAM_set1_ip_asc(Param, Host.c_str());
    } else {
      SSL_set_tlsext_host_name(Ssl, Host.c_str());
      // A wildcard is accepted only as a whole label.
      X509_VERIFY_PARAM_set_hostflags(Param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      X509_VERIFY_PARAM_set1_host(Param, Host.c_str(), 0);
    }
  } else if (!IsAddress(Host)) {
    // Even unchecked, a name still goes out as SNI so the server can pick its certificate.
    SSL_set_tlsext_host_name(Ssl, Host.c_str());
  }
  ERR_clear_error();
}

TTlsClientLayer::~TTlsClientLayer() { SSL_free(Ssl); }

std::string TTlsClientLayer::Description() const {
  if (!HandshakeDone) return "TLS handshake under way";
  return std::string(SSL_get_version(Ssl)) + ", server " + ServerSubject;
}

bool TTlsClientLayer::Fail(const std::string& Words) {
  if (FFailure.empty()) FFailure = Words;
  ERR_clear_error();
  return false;
}

void TTlsClientLayer::TakeOutput(std::string& Into) { TakeTlsOutput(Outgoing, Into); }

bool TTlsClientLayer::Handshake(std::string& Reply) {
  ERR_clear_error();
  const int Result = SSL_do_handshake(Ssl);
  // Output is taken before the result is examined, so handshake records or an alert still go out
  // on failure.
  TakeOutput(Reply);
  if (Result == 1) {
    HandshakeDone = true;
    X509* Peer = SSL_get1_peer_certificate(Ssl);
    ServerSubject = CertificateSubject(Peer);
    X509_free(Peer);
    std::string Waiting;
    Waiting.swap(Held);
    // Plaintext held during the handshake is encrypted after the handshake's last output, in the
    // same Reply, keeping the order.
    return Encrypt(Waiting, Reply);
  }
  const int Kind = SSL_get_error(Ssl, Result);
  // WANT_READ means the server's next flight has not arrived yet, which is not a failure.
  if (Kind == SSL_ERROR_WANT_READ) return true;
  if (Kind == SSL_ERROR_ZERO_RETURN) return Fail("TLS handshake failed: the server ended it");
  // The verify result is checked before the generic reason so a rejected certificate is named,
  // e.g. "self-signed certificate".
  const long Verify = SSL_get_verify_result(Ssl);
  if (Verify != X509_V_OK)
    return Fail(std::string("TLS handshake failed: certificate verify failed (") +
                X509_verify_cert_error_string(Verify) + ")");
  return Fail("TLS handshake failed: " + TakeOpenSslReason("the handshake could not go on"));
}

bool TTlsClientLayer::ReadRecords(std::string& Plain, std::string& Reply) {
  if (ReadTlsRecords(Ssl, Outgoing, Plain, Reply, PeerClosed)) return true;
  // A server that refuses the client's certificate says so in an alert
  // that arrives after the client's side of the handshake is done.
  return Fail("TLS failed: " + TakeOpenSslReason("the connection could not go on"));
}

bool TTlsClientLayer::Encrypt(std::string_view Plain, std::string& Wire) {
  if (EncryptTls(Ssl, Outgoing, Plain, Wire)) return true;
  return Fail("TLS failed: " + TakeOpenSslReason("cannot send"));
}

bool TTlsClientLayer::FromWire(std::string_view Wire, std::string& Plain, std::string& Reply) {
  if (!Ssl || !FFailure.empty()) return false;
  // After the server's close_notify, further bytes are ignored and nothing more is produced.
  if (PeerClosed) return true;
  // The first call starts the handshake even when Wire is empty, so the ClientHello is ready
  // before the server has sent anything.
  if (!Started) {
    Started = true;
    if (!Handshake(Reply)) return false;
  }
  if (Wire.empty()) return true;
  if (BIO_write(Incoming, Wire.data(), static_cast<int>(Wire.size())) != static_cast<int>(Wire.size()))
    return Fail("TLS failed: out of memory");
  // If the handshake completes in this call, ReadRecords still runs, so application data that came
  // with the server's last flight is not left in Incoming.
  if (!HandshakeDone) {
    if (!Handshake(Reply)) return false;
    if (!HandshakeDone) return true;
  }
  return ReadRecords(Plain, Reply);
}

bool TTlsClientLayer::ToWire(std::string_view Plain, std::string& Wire) {
  if (!Ssl || !FFailure.empty()) return false;
  if (PeerClosed) return true;
  if (!HandshakeDone) {
    // E.g. 262000 bytes held plus 200 more exceed 262144 (256 KiB), so the layer fails with "more
    // than 256 KiB".
    if (Held.size() + Plain.size() > MaxHeldPlain)
      return Fail("TLS failed: more than " + std::to_string(MaxHeldPlain / 1024) +
                  " KiB to send before the handshake was done");
    Held.append(Plain);
    return true;
  }
  return Encrypt(Plain, Wire);
}

}  // namespace quillan
