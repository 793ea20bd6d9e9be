#pragma once
// TLS in memory for the tests of the server's TLS context and layer: keys and
// certificates made on the spot (a CA, server and client certificates,
// expired ones), PEM files of them, and a client-side SSL over memory buffers
// that talks to a TTlsLayer byte for byte, as a socket would carry them.

#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>
#include <sys/stat.h>

#include "net/tlslayer.h"

using namespace quillan;

struct TPkeyFree {
  void operator()(EVP_PKEY* Key) const { EVP_PKEY_free(Key); }
};
struct TX509Free {
  void operator()(X509* Certificate) const { X509_free(Certificate); }
};

// A key and a certificate for it.
struct TIdentity {
  std::shared_ptr<EVP_PKEY> Key;
  std::shared_ptr<X509> Certificate;
};

struct TIdentityRequest {
  std::string CommonName = "test";
  const TIdentity* Issuer = nullptr;  // nullptr: self-signed
  long ValidFromDays = -1;            // relative to now
  long ValidToDays = 30;
  bool IsAuthority = false;
  const char* AltNames = "DNS:localhost,IP:127.0.0.1";
};

inline void AddTestExtension(X509* Certificate, X509* Issuer, int Nid, const char* Value) {
  X509V3_CTX Context;
  X509V3_set_ctx_nodb(&Context);
  X509V3_set_ctx(&Context, Issuer, Certificate, nullptr, nullptr, 0);
  X509_EXTENSION* Extension = X509V3_EXT_conf_nid(nullptr, &Context, Nid, Value);
  ASSERT_NE(Extension, nullptr);
  X509_add_ext(Certificate, Extension, -1);
  X509_EXTENSION_free(Extension);
}

inline TIdentity MakeIdentity(const TIdentityRequest& Request) {
  static long Serial = 1;
  TIdentity Made;
  Made.Key.reset(EVP_EC_gen("P-256"), TPkeyFree());
  Made.Certificate.reset(X509_new(), TX509Free());
  X509* C = Made.Certificate.get();
  X509_set_version(C, X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(C), ++Serial);
  X509_gmtime_adj(X509_getm_notBefore(C), Request.ValidFromDays * 86400);
  X509_gmtime_adj(X509_getm_notAfter(C), Request.ValidToDays * 86400);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(C), "O", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("Quillan tests"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(C), "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(Request.CommonName.c_str()), -1, -1, 0);
  X509* Issuer = Request.Issuer ? Request.Issuer->Certificate.get() : C;
  EVP_PKEY* SigningKey = Request.Issuer ? Request.Issuer->Key.get() : Made.Key.get();
  X509_set_issuer_name(C, X509_get_subject_name(Issuer));
  X509_set_pubkey(C, Made.Key.get());
  AddTestExtension(C, Issuer, NID_basic_constraints, Request.IsAuthority ? "critical,CA:TRUE" : "CA:FALSE");
  if (Request.IsAuthority) AddTestExtension(C, Issuer, NID_key_usage, "critical,keyCertSign,cRLSign");
  AddTestExtension(C, Issuer, NID_subject_key_identifier, "hash");
  if (!Request.IsAuthority) AddTestExtension(C, Issuer, NID_subject_alt_name, Request.AltNames);
  X509_sign(C, SigningKey, EVP_sha256());
  return Made;
}

// The first certificate in a PEM file.
inline TIdentity ReadCertificateFile(const std::string& Path) {
  TIdentity Read;
  if (FILE* In = std::fopen(Path.c_str(), "r")) {
    Read.Certificate.reset(PEM_read_X509(In, nullptr, nullptr, nullptr), TX509Free());
    std::fclose(In);
  }
  return Read;
}

inline std::string CertificatePem(const TIdentity& Identity) {
  BIO* Out = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(Out, Identity.Certificate.get());
  char* Data = nullptr;
  const long Length = BIO_get_mem_data(Out, &Data);
  std::string Pem(Data, static_cast<size_t>(Length));
  BIO_free(Out);
  return Pem;
}

inline std::string KeyPem(const TIdentity& Identity, const char* PassPhrase = nullptr) {
  BIO* Out = BIO_new(BIO_s_mem());
  if (PassPhrase)
    PEM_write_bio_PrivateKey(Out, Identity.Key.get(), EVP_aes_128_cbc(), nullptr, 0, nullptr,
                             const_cast<char*>(PassPhrase));
  else
    PEM_write_bio_PrivateKey(Out, Identity.Key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  char* Data = nullptr;
  const long Length = BIO_get_mem_data(Out, &Data);
  std::string Pem(Data, static_cast<size_t>(Length));
  BIO_free(Out);
  return Pem;
}

inline void WriteTextFile(const std::string& Path, const std::string& Text, mode_t Mode = 0644) {
  std::ofstream(Path, std::ios::binary | std::ios::trunc) << Text;
  ::chmod(Path.c_str(), Mode);
}

// A TLS client over memory buffers: what it writes is handed to a server
// layer, what the layer answers is fed back, until neither side moves.
class TTlsTestClient {
public:
  struct TOptions {
    const TIdentity* Own = nullptr;        // a client certificate to show
    std::vector<const TIdentity*> Chain = {};  // with Own: the certificates sent after it
    const TIdentity* Trusted = nullptr;    // verify the server against this; nullptr: no check
    int MaxVersion = 0;                    // 0: OpenSSL's newest
    int MinVersion = 0;
    const char* Host = nullptr;            // with Trusted: the name the certificate must carry
    const char* Ip = nullptr;              // with Trusted: the address it must carry
  };

  explicit TTlsTestClient(const TOptions& Options) {
    Context = SSL_CTX_new(TLS_client_method());
    if (Options.MinVersion) SSL_CTX_set_min_proto_version(Context, Options.MinVersion);
    if (Options.MaxVersion) SSL_CTX_set_max_proto_version(Context, Options.MaxVersion);
    // Old protocol versions need the lowest security level to be offered at all.
    if (Options.MaxVersion && Options.MaxVersion < TLS1_2_VERSION) SSL_CTX_set_security_level(Context, 0);
    if (Options.Own) {
      SSL_CTX_use_certificate(Context, Options.Own->Certificate.get());
      SSL_CTX_use_PrivateKey(Context, Options.Own->Key.get());
      for (const TIdentity* Link : Options.Chain) SSL_CTX_add1_chain_cert(Context, Link->Certificate.get());
    }
    if (Options.Trusted) {
      X509_STORE_add_cert(SSL_CTX_get_cert_store(Context), Options.Trusted->Certificate.get());
      SSL_CTX_set_verify(Context, SSL_VERIFY_PEER, nullptr);
    }
    Ssl = SSL_new(Context);
    In = BIO_new(BIO_s_mem());
    Out = BIO_new(BIO_s_mem());
    BIO_set_mem_eof_return(In, -1);
    BIO_set_mem_eof_return(Out, -1);
    SSL_set_bio(Ssl, In, Out);
    SSL_set_connect_state(Ssl);
    if (Options.Host) SSL_set1_host(Ssl, Options.Host);
    if (Options.Ip) X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(Ssl), Options.Ip);
  }
  ~TTlsTestClient() {
    SSL_free(Ssl);
    SSL_CTX_free(Context);
  }

  // What the client has to send now.
  std::string TakeWire() {
    char* Data = nullptr;
    const long Length = BIO_get_mem_data(Out, &Data);
    std::string Wire(Data ? Data : "", Length > 0 ? static_cast<size_t>(Length) : 0);
    (void)BIO_reset(Out);
    return Wire;
  }

  // Runs the handshake and the exchange of records with Layer until neither
  // has anything more to send; false as soon as the layer refuses. Plain
  // collects what the layer's user would read; Read what the client read.
  bool Exchange(TStreamLayer& Layer, std::string& Plain, size_t Slice = SIZE_MAX) {
    for (int Round = 0; Round < 1000; ++Round) {
      ERR_clear_error();
      if (!SSL_is_init_finished(Ssl)) {
        if (SSL_do_handshake(Ssl) <= 0 && SSL_get_error(Ssl, -1) != SSL_ERROR_WANT_READ) ClientFailed = true;
      }
      ReadAvailable();
      std::string Wire = TakeWire();
      if (Wire.empty()) return true;
      // Bytes cross in slices of Slice, as a socket may hand them over.
      for (size_t At = 0; At < Wire.size(); At += Slice) {
        std::string Reply;
        const bool Going = Layer.FromWire(std::string_view(Wire).substr(At, Slice), Plain, Reply);
        BIO_write(In, Reply.data(), static_cast<int>(Reply.size()));
        if (!Going) {
          ReadAvailable();
          return false;
        }
      }
      ReadAvailable();
    }
    ADD_FAILURE() << "the exchange did not settle";
    return false;
  }

  // Sends Plain as records (after the handshake).
  void Write(const std::string& Plain) {
    if (!Plain.empty()) SSL_write(Ssl, Plain.data(), static_cast<int>(Plain.size()));
  }
  void Feed(const std::string& Wire) {
    BIO_write(In, Wire.data(), static_cast<int>(Wire.size()));
    ReadAvailable();
  }
  void ReadAvailable() {
    char Buffer[16384];
    for (;;) {
      ERR_clear_error();
      const int Count = SSL_read(Ssl, Buffer, sizeof Buffer);
      if (Count <= 0) {
        if (SSL_get_error(Ssl, Count) == SSL_ERROR_ZERO_RETURN) ServerClosed = true;
        break;
      }
      Read.append(Buffer, static_cast<size_t>(Count));
    }
    ERR_clear_error();
  }

  bool Connected() const { return SSL_is_init_finished(Ssl); }
  SSL* Handle() const { return Ssl; }

  std::string Read;
  bool ClientFailed = false;
  bool ServerClosed = false;

private:
  SSL_CTX* Context = nullptr;
  SSL* Ssl = nullptr;
  BIO* In = nullptr;
  BIO* Out = nullptr;
};
