/*
 * Makes a fresh ECDSA P-256 key and a certificate signed by that same key, turns both into PEM
 * text in memory, and writes them to two new files, key first. The RAII aliases free every OpenSSL
 * object on each return path. Both paths are checked before any key is made, and a key file whose
 * certificate could not be written is removed again, so a failed call leaves no half pair.
 */
#include "net/selfsignedcertificate.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cctype>
#include <memory>
#include <unistd.h>

#include "net/x509text.h"
#include "platform/privatefile.h"

namespace quillan {

namespace {

// A stateless deleter that carries the OpenSSL free function in its type, so each alias below
// needs no deleter argument when built.
template <typename T, void (*Free)(T*)>
struct TFreeWith {
  void operator()(T* Object) const { Free(Object); }
};
using TKey = std::unique_ptr<EVP_PKEY, TFreeWith<EVP_PKEY, EVP_PKEY_free>>;
using TCertificate = std::unique_ptr<X509, TFreeWith<X509, X509_free>>;
using TBio = std::unique_ptr<BIO, TFreeWith<BIO, BIO_free_all>>;
using TBigNumber = std::unique_ptr<BIGNUM, TFreeWith<BIGNUM, BN_free>>;

// A host name as it may stand in a DNS subject alternative name: letters,
// digits, '-' and '.'; anything else (a ',' would split the list) leaves it out.
bool UsableDnsName(const std::string& Name) {
  // 253 is the longest a DNS name may be in text form; for example "build-01.lan" passes, while
  // "my host" and "a,b" do not.
  if (Name.empty() || Name.size() > 253) return false;
  for (char C : Name)
    if (!(std::isalnum(static_cast<unsigned char>(C)) || C == '-' || C == '.')) return false;
  return true;
}

// A random positive 127-bit serial number, as RFC 5280 asks (unique, at most 20 bytes).
bool SetRandomSerial(X509* Certificate) {
  // With BN_RAND_TOP_ANY the top bit may stay clear, so the value lies in [0, 2^127); adding 1
  // moves it to [1, 2^127], never zero and at most 16 bytes.
  TBigNumber Number(BN_new());
  if (!Number || BN_rand(Number.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
      BN_add_word(Number.get(), 1) != 1)
    return false;
  return BN_to_ASN1_INTEGER(Number.get(), X509_get_serialNumber(Certificate)) != nullptr;
}

bool AddExtension(X509* Certificate, int Nid, const std::string& Value) {
  X509V3_CTX Context;
  X509V3_set_ctx_nodb(&Context);
  X509V3_set_ctx(&Context, Certificate, Certificate, nullptr, nullptr, 0);
  X509_EXTENSION* Extension = X509V3_EXT_conf_nid(nullptr, &Context, Nid, Value.c_str());
  if (!Extension) return false;
  const bool Added = X509_add_ext(Certificate, Extension, -1) == 1;
  X509_EXTENSION_free(Extension);
  return Added;
}

TCertificate SignedCertificate(EVP_PKEY* Key, const TSelfSignedRequest& Request) {
  TCertificate Certificate(X509_new());
  if (!Certificate) return nullptr;
  X509* C = Certificate.get();
  X509_NAME* Name = X509_get_subject_name(C);
  std::string AltNames = "DNS:localhost,IP:127.0.0.1";
  if (UsableDnsName(Request.HostName) && Request.HostName != "localhost")
    AltNames = "DNS:" + Request.HostName + "," + AltNames;
  // Each step runs only when all before it succeeded. notBefore is now and notAfter ValidDays days
  // on. The issuer is the subject name just filled, and the context names this certificate as its
  // own issuer, so the subject key identifier must precede the authority key identifier; signing
  // comes last so it covers every field.
  const bool Made =
      X509_set_version(C, X509_VERSION_3) == 1 && SetRandomSerial(C) &&
      X509_gmtime_adj(X509_getm_notBefore(C), 0) != nullptr &&
      X509_time_adj_ex(X509_getm_notAfter(C), Request.ValidDays, 0, nullptr) != nullptr &&
      X509_NAME_add_entry_by_txt(Name, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(Request.HostName.c_str()), -1, -1, 0) == 1 &&
      X509_set_issuer_name(C, Name) == 1 && X509_set_pubkey(C, Key) == 1 &&
      AddExtension(C, NID_basic_constraints, "critical,CA:FALSE") &&
      AddExtension(C, NID_key_usage, "critical,digitalSignature") &&
      AddExtension(C, NID_ext_key_usage, "serverAuth") && AddExtension(C, NID_subject_key_identifier, "hash") &&
      AddExtension(C, NID_authority_key_identifier, "keyid:always") &&
      AddExtension(C, NID_subject_alt_name, AltNames) && X509_sign(C, Key, EVP_sha256()) > 0;
  return Made ? std::move(Certificate) : nullptr;
}

template <typename TWrite>
std::string Pem(TWrite Write) {
  TBio Bio(BIO_new(BIO_s_mem()));
  // An empty string is the failure signal: a failed Write and a BIO left empty both give it, and
  // the caller checks for it.
  if (!Bio || !Write(Bio.get())) return {};
  char* Data = nullptr;
  const long Length = BIO_get_mem_data(Bio.get(), &Data);
  return Length > 0 ? std::string(Data, static_cast<size_t>(Length)) : std::string();
}

}  // namespace

bool MakeSelfSignedCertificate(const TSelfSignedRequest& Request, std::string& Fingerprint, std::string& Why) {
  // Neither file is touched when either exists.
  for (const std::string* Path : {&Request.CertificatePath, &Request.KeyPath}) {
    if (NameTaken(*Path)) {
      Why = *Path + " exists already: not overwritten";
      return false;
    }
  }
  // Clears older queued errors so the reason taken on failure belongs to this attempt.
  ERR_clear_error();
  TKey Key(EVP_EC_gen("P-256"));
  TCertificate Certificate = Key ? SignedCertificate(Key.get(), Request) : nullptr;
  if (!Certificate) {
    Why = "cannot make the certificate: " + TakeOpenSslReason("OpenSSL failed");
    return false;
  }
  const std::string KeyPem = Pem([&](BIO* Out) {
    return PEM_write_bio_PrivateKey(Out, Key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
  });
  const std::string CertificatePem = Pem([&](BIO* Out) { return PEM_write_bio_X509(Out, Certificate.get()) == 1; });
  if (KeyPem.empty() || CertificatePem.empty()) {
    Why = "cannot write the certificate: " + TakeOpenSslReason("OpenSSL failed");
    return false;
  }
  // The key goes first, owner-only; if the certificate then fails, the key just written is
  // unlinked and Why keeps WriteNewFile's reason.
  if (!WriteNewFile(Request.KeyPath, KeyPem, 0600, Why)) return false;
  if (!WriteNewFile(Request.CertificatePath, CertificatePem, 0644, Why)) {
    ::unlink(Request.KeyPath.c_str());
    return false;
  }
  Fingerprint = CertificateFingerprint(Certificate.get());
  return true;
}

std::string LocalHostName() {
  char Name[256] = {};
  // Passing one byte less keeps the last byte zero, so the name stays terminated even if
  // gethostname truncates it.
  if (::gethostname(Name, sizeof Name - 1) != 0 || Name[0] == '\0') return "localhost";
  return Name;
}

}  // namespace quillan
