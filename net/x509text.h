#pragma once
// Certificates and OpenSSL's failures told in words, for messages and
// tooltips. Shared by the TLS context, its connections' layer and the maker
// of self-signed certificates.

#include <string>

struct x509_st;
struct asn1_string_st;

namespace quillan {

// A certificate's subject as RFC 2253 writes it ("CN=alice,O=Example"), with
// control characters escaped; empty for no certificate.
std::string CertificateSubject(const x509_st* Certificate);

// A certificate time as "2027-03-01 12:00:00 UTC"; "an unreadable time" when
// it cannot be read.
std::string CertificateTime(const asn1_string_st* Time);

// The SHA-256 digest of a certificate's DER bytes, as colon-separated
// upper-case hex pairs (the form "openssl x509 -fingerprint -sha256" prints).
std::string CertificateFingerprint(const x509_st* Certificate);

// The reason of the oldest error in this thread's OpenSSL error queue in
// OpenSSL's words ("certificate verify failed"), or Otherwise when the queue
// is empty. The queue is emptied.
std::string TakeOpenSslReason(const std::string& Otherwise);

}  // namespace quillan
