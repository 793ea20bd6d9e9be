#pragma once
// The server side of TLS for a listening port: the certificate, its key and,
// for mutual TLS, the authorities whose client certificates are accepted,
// loaded once and shared by every connection made while it is current.
//
// TLS 1.2 or newer with OpenSSL's default cipher choice; no renegotiation, no
// compression. A new context (a reload) serves new connections only: each
// connection's layer holds a reference to the context it started with.
//
// Nothing here includes OpenSSL's headers; the handle is opaque to users.

#include <memory>
#include <string>

struct ssl_ctx_st;

namespace quillan {

// The files a context is loaded from, as paths. ClientCA empty: server
// authentication only, no client certificate asked for.
struct TTlsFiles {
  std::string Certificate;
  std::string Key;
  std::string ClientCA;
};

class TTlsServerContext {
public:
  // Loads and checks Files. Refused, with the reason in words in Why (it names
  // the file): a file that cannot be read or holds no PEM certificate or key;
  // a key that others than its owner may read, write or run (as ssh refuses
  // one); a key protected by a pass phrase; a key that does not match the
  // certificate; a certificate that has expired or is not valid yet; a client
  // CA file without a certificate.
  static std::shared_ptr<TTlsServerContext> Load(const TTlsFiles& Files, std::string& Why);

  ~TTlsServerContext();
  TTlsServerContext(const TTlsServerContext&) = delete;
  TTlsServerContext& operator=(const TTlsServerContext&) = delete;

  // Whether clients must show a certificate from the client CA file.
  bool RequiresClientCertificate() const { return FRequiresClientCertificate; }
  // The server certificate's subject ("CN=host") and its last day, in words.
  const std::string& Subject() const { return FSubject; }
  const std::string& NotAfter() const { return FNotAfter; }

  ssl_ctx_st* Handle() const { return Context; }

private:
  explicit TTlsServerContext(ssl_ctx_st* Owned) : Context(Owned) {}
  ssl_ctx_st* Context;
  bool FRequiresClientCertificate = false;
  std::string FSubject;
  std::string FNotAfter;
};

}  // namespace quillan
