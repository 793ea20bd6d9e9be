#pragma once
// The first setup of TLS in one step: a self-signed certificate and its key,
// written as PEM files, for a server that its clients trust by this very
// certificate (or by its fingerprint).

#include <string>

namespace quillan {

// How long a made certificate is valid, from the moment it is made.
constexpr int SelfSignedValidDays = 3650;

struct TSelfSignedRequest {
  std::string CertificatePath;
  std::string KeyPath;
  // The subject's common name and the first subject alternative name; the
  // certificate also names "localhost" and 127.0.0.1.
  std::string HostName;
  int ValidDays = SelfSignedValidDays;
};

// Makes an ECDSA P-256 key and a certificate for it, signed by itself with
// SHA-256: subject CN=HostName; subject alternative names DNS:HostName,
// DNS:localhost, IP:127.0.0.1; for TLS servers only (not a CA). Writes the
// key with mode 0600 and the certificate with 0644. Neither file is
// overwritten: when either exists nothing is written. On success Fingerprint
// is the certificate's SHA-256 fingerprint (AB:CD:...); otherwise Why says
// what went wrong and no file of the pair is left behind.
bool MakeSelfSignedCertificate(const TSelfSignedRequest& Request, std::string& Fingerprint, std::string& Why);

// This machine's host name; "localhost" when the system does not tell.
std::string LocalHostName();

}  // namespace quillan
