#include "net/tlsservercontext.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstring>
#include <cstdio>

#include "net/x509text.h"
#include "platform/privatefile.h"
#include "platform/readfile.h"

namespace quillan {

namespace {

// PEM files are small; a bigger one is not what was meant.
constexpr size_t MaxPemBytes = 1024 * 1024;

// A client's certificate chain as real deployments have it: its certificate,
// at most MaxClientChainDepth intermediate authorities above it (the web's
// chains have one or two; a private authority with a root, a policy and an
// issuing level has two) and the trust anchor. A longer chain is refused
// before any signature on it is checked.
constexpr int MaxClientChainDepth = 4;
// The bytes of the client's certificate list: six certificates of a 4096-bit
// RSA key with a long list of names each fit; the list is refused as soon as
// its length is read, before any certificate in it is parsed. OpenSSL's own
// bound is 100 KiB, room for more than a hundred certificates, each costing
// the event loop's time when the chain is built.
constexpr long MaxClientCertificateListBytes = 32 * 1024;

// The session id context ties resumed sessions to this program's contexts;
// OpenSSL refuses to resume a session with a verified client without one.
const unsigned char SessionIdContext[] = "quillan";

// The group whose members may read a key besides its owner (Debian's ssl-cert).
const std::string SharedKeyGroup = "ssl-cert";

struct TBioFree {
  void operator()(BIO* Bio) const { BIO_free(Bio); }
};
using TBio = std::unique_ptr<BIO, TBioFree>;

struct TX509Free {
  void operator()(X509* Certificate) const { X509_free(Certificate); }
};
using TX509 = std::unique_ptr<X509, TX509Free>;

struct TKeyFree {
  void operator()(EVP_PKEY* Key) const { EVP_PKEY_free(Key); }
};
using TKey = std::unique_ptr<EVP_PKEY, TKeyFree>;

// The whole of a PEM file in a memory BIO; nullptr with the reason otherwise.
TBio ReadPem(const std::string& What, const std::string& Path, std::string& Why) {
  const TFileBytes File = ReadRegularFile(Path);
  if (File.State != TFileBytes::Read) {
    const bool Odd = File.State == TFileBytes::Missing && File.Error == ENODEV;
    Why = What + " " + Path + ": " + (Odd ? "not a regular file" : std::strerror(File.Error));
    return nullptr;
  }
  if (File.Bytes.size() > MaxPemBytes) {
    Why = What + " " + Path + ": too large for a PEM file";
    return nullptr;
  }
  TBio Bio(BIO_new(BIO_s_mem()));
  if (Bio && BIO_write(Bio.get(), File.Bytes.data(), static_cast<int>(File.Bytes.size())) < 0) Bio.reset();
  if (!Bio) Why = What + " " + Path + ": out of memory";
  return Bio;
}

// Refuses a key file that others may read, write or run, as ssh refuses a
// private key: a key others can read is no longer private. Its group may
// read it when the group is ssl-cert (Debian's group for keys that services
// share, /etc/ssl/private) or one of this program's own groups.
bool KeyFileIsPrivate(const std::string& Path, std::string& Why) {
  mode_t Mode = 0;
  TFileOwners Owners;
  if (!FilePermissions(Path, Mode, Owners, Why)) {
    Why = "TLS key " + Why;
    return false;
  }
  const bool GroupMayRead = Owners.OwnGroup || Owners.Group == SharedKeyGroup;
  if ((Mode & 077) == 0 || ((Mode & 077) == 040 && GroupMayRead)) return true;
  char Octal[16];
  std::snprintf(Octal, sizeof Octal, "%04o", static_cast<unsigned>(Mode));
  const std::string Private = "make it private with \"chmod 600 " + Path + "\"";
  if ((Mode & 037) == 0)
    Why = "TLS key " + Path + " may be read by group " + Owners.Group + " (mode " + Octal +
          "): refused, as a private key must be; give it to group " + SharedKeyGroup + " (\"chgrp " +
          SharedKeyGroup + " " + Path + "\") or " + Private;
  else
    Why = "TLS key " + Path + " is open to others than its owner (mode " + Octal +
          "): refused, as a private key must be; " + Private;
  return false;
}

// A pass phrase is never asked for: the program may run without a terminal.
int RefusePassPhrase(char*, int, int, void*) { return -1; }

bool UseCertificateChain(SSL_CTX* Context, const std::string& Path, X509*& Leaf, std::string& Why) {
  TBio Pem = ReadPem("TLS certificate", Path, Why);
  if (!Pem) return false;
  TX509 First(PEM_read_bio_X509_AUX(Pem.get(), nullptr, RefusePassPhrase, nullptr));
  if (!First || SSL_CTX_use_certificate(Context, First.get()) != 1) {
    Why = "TLS certificate " + Path + ": " + TakeOpenSslReason("no PEM certificate in it") +
          " (no usable PEM certificate in it)";
    return false;
  }
  // Certificates after the first are its chain, sent along to clients.
  while (X509* Next = PEM_read_bio_X509(Pem.get(), nullptr, RefusePassPhrase, nullptr)) {
    if (SSL_CTX_add0_chain_cert(Context, Next) != 1) {
      X509_free(Next);
      Why = "TLS certificate " + Path + ": " + TakeOpenSslReason("its chain cannot be used");
      return false;
    }
  }
  ERR_clear_error();  // the end of the file, reported as an error
  Leaf = SSL_CTX_get0_certificate(Context);
  return true;
}

bool CertificateIsCurrent(const X509* Leaf, const std::string& Path, std::string& Why) {
  if (X509_cmp_current_time(X509_get0_notAfter(Leaf)) <= 0) {
    Why = "TLS certificate " + Path + " expired on " + CertificateTime(X509_get0_notAfter(Leaf));
    return false;
  }
  if (X509_cmp_current_time(X509_get0_notBefore(Leaf)) >= 0) {
    Why = "TLS certificate " + Path + " is not valid before " + CertificateTime(X509_get0_notBefore(Leaf));
    return false;
  }
  return true;
}

bool UseKey(SSL_CTX* Context, const std::string& Path, const std::string& CertificatePath, std::string& Why) {
  if (!KeyFileIsPrivate(Path, Why)) return false;
  TBio Pem = ReadPem("TLS key", Path, Why);
  if (!Pem) return false;
  TKey Key(PEM_read_bio_PrivateKey(Pem.get(), nullptr, RefusePassPhrase, nullptr));
  if (!Key) {
    const unsigned long Error = ERR_peek_last_error();
    const bool Encrypted = ERR_GET_LIB(Error) == ERR_LIB_PEM && ERR_GET_REASON(Error) == PEM_R_BAD_PASSWORD_READ;
    ERR_clear_error();
    Why = "TLS key " + Path + (Encrypted ? ": protected by a pass phrase, which the program cannot ask for"
                                         : ": no usable PEM private key in it");
    return false;
  }
  if (SSL_CTX_use_PrivateKey(Context, Key.get()) != 1 || SSL_CTX_check_private_key(Context) != 1) {
    ERR_clear_error();
    Why = "TLS key " + Path + " does not match the certificate " + CertificatePath;
    return false;
  }
  return true;
}

// Every certificate in the client CA file becomes a trusted authority, and
// its name goes to clients in the certificate request.
bool UseClientAuthorities(SSL_CTX* Context, const std::string& Path, std::string& Why) {
  TBio Pem = ReadPem("TLS client CA", Path, Why);
  if (!Pem) return false;
  X509_STORE* Store = SSL_CTX_get_cert_store(Context);
  int Count = 0;
  while (X509* Authority = PEM_read_bio_X509(Pem.get(), nullptr, RefusePassPhrase, nullptr)) {
    const bool Added = X509_STORE_add_cert(Store, Authority) == 1 && SSL_CTX_add_client_CA(Context, Authority) == 1;
    X509_free(Authority);
    if (!Added) {
      Why = "TLS client CA " + Path + ": " + TakeOpenSslReason("a certificate in it cannot be used");
      return false;
    }
    ++Count;
  }
  ERR_clear_error();
  if (Count == 0) {
    Why = "TLS client CA " + Path + ": no PEM certificate in it";
    return false;
  }
  SSL_CTX_set_verify(Context, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  return true;
}

}  // namespace

std::shared_ptr<TTlsServerContext> TTlsServerContext::Load(const TTlsFiles& Files, std::string& Why) {
  ERR_clear_error();
  SSL_CTX* Raw = SSL_CTX_new(TLS_server_method());
  if (!Raw) {
    Why = "TLS: " + TakeOpenSslReason("cannot make a context");
    return nullptr;
  }
  std::shared_ptr<TTlsServerContext> Context(new TTlsServerContext(Raw));
  SSL_CTX_set_min_proto_version(Raw, TLS1_2_VERSION);
  SSL_CTX_set_options(Raw, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
  SSL_CTX_set_session_id_context(Raw, SessionIdContext, sizeof SessionIdContext - 1);
  SSL_CTX_set_verify(Raw, SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_verify_depth(Raw, MaxClientChainDepth);
  SSL_CTX_set_max_cert_list(Raw, MaxClientCertificateListBytes);

  X509* Leaf = nullptr;
  if (!UseCertificateChain(Raw, Files.Certificate, Leaf, Why)) return nullptr;
  if (!CertificateIsCurrent(Leaf, Files.Certificate, Why)) return nullptr;
  if (!UseKey(Raw, Files.Key, Files.Certificate, Why)) return nullptr;
  if (!Files.ClientCA.empty()) {
    if (!UseClientAuthorities(Raw, Files.ClientCA, Why)) return nullptr;
    Context->FRequiresClientCertificate = true;
  }
  Context->FSubject = CertificateSubject(Leaf);
  Context->FNotAfter = CertificateTime(X509_get0_notAfter(Leaf));
  return Context;
}

TTlsServerContext::~TTlsServerContext() { SSL_CTX_free(Context); }

}  // namespace quillan
