/*
 * Renders certificate fields and OpenSSL error codes as text: names through a memory BIO, times
 * through std::tm and digests as hex, each giving back an empty or fallback string instead of
 * failing.
 */
#include "net/x509text.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdio>
#include <ctime>

namespace quillan {

std::string CertificateSubject(const x509_st* Certificate) {
  if (!Certificate) return {};
  BIO* Text = BIO_new(BIO_s_mem());
  if (!Text) return {};
  // RFC 2253 with UTF-8 kept as it is (not escaped byte by byte); control
  // characters and the separators stay escaped, so a subject cannot break a
  // tooltip's lines.
  X509_NAME_print_ex(Text, X509_get_subject_name(Certificate), 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
  char* Data = nullptr;
  const long Length = BIO_get_mem_data(Text, &Data);
  // Data points into the BIO's own buffer, so it is copied before BIO_free; a print that wrote
  // nothing leaves Length 0 and an empty subject.
  std::string Subject(Data ? Data : "", Length > 0 ? static_cast<size_t>(Length) : 0);
  BIO_free(Text);
  return Subject;
}

std::string CertificateTime(const asn1_string_st* Time) {
  std::tm Parts{};
  if (!Time || ASN1_TIME_to_tm(Time, &Parts) != 1) return "an unreadable time";
  char Text[64];
  // ASN1_TIME_to_tm counts years from 1900 and months from 0, so tm_year 127 and tm_mon 2 print as
  // 2027-03.
  std::snprintf(Text, sizeof Text, "%04d-%02d-%02d %02d:%02d:%02d UTC", Parts.tm_year + 1900, Parts.tm_mon + 1,
                Parts.tm_mday, Parts.tm_hour, Parts.tm_min, Parts.tm_sec);
  return Text;
}

std::string CertificateFingerprint(const x509_st* Certificate) {
  unsigned char Digest[EVP_MAX_MD_SIZE];
  unsigned int Length = 0;
  if (!Certificate || X509_digest(Certificate, EVP_sha256(), Digest, &Length) != 1) return {};
  static const char Hex[] = "0123456789ABCDEF";
  std::string Text;
  for (unsigned int I = 0; I < Length; ++I) {
    // SHA-256 gives 32 bytes, so 32 pairs and 31 colons; byte 0x0F becomes "0F", high half first.
    if (I) Text += ':';
    Text += Hex[Digest[I] >> 4];
    Text += Hex[Digest[I] & 15];
  }
  return Text;
}

std::string TakeOpenSslReason(const std::string& Otherwise) {
  const unsigned long Error = ERR_get_error();
  // Only the oldest error is reported; clearing drops the rest.
  ERR_clear_error();
  if (Error == 0) return Otherwise;
  const char* Reason = ERR_reason_error_string(Error);
  return Reason ? Reason : Otherwise;
}

}  // namespace quillan
