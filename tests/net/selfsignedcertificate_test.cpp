// The certificate --make-cert writes: a pair of files the TLS port loads as
// they are, a certificate that a client trusting exactly it accepts for the
// host name, localhost and 127.0.0.1, and no file ever overwritten.
#include "net/selfsignedcertificate.h"
#include "net/tlslayer.h"
#include "net/tlsservercontext.h"
#include "tests/net/tls_fixture.h"
#include "tests/support/files.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>

#include <ctime>
#include <sys/stat.h>
#include <unistd.h>

using namespace quillan;

namespace {

mode_t ModeOf(const std::string& Path) {
  struct stat Info {};
  return ::stat(Path.c_str(), &Info) == 0 ? (Info.st_mode & 07777) : 0;
}

class SelfSignedTest : public ::testing::Test {
protected:
  TTempDir Dir;
  TSelfSignedRequest Request{Dir.File("q.crt"), Dir.File("q.key"), "bridge-7.example"};
};

TEST_F(SelfSignedTest, WritesAPairTheServerLoadsAndAClientTrustingItAccepts) {
  std::string Fingerprint, Why;
  ASSERT_TRUE(MakeSelfSignedCertificate(Request, Fingerprint, Why)) << Why;
  EXPECT_EQ(ModeOf(Request.KeyPath), 0600u);
  EXPECT_EQ(ModeOf(Request.CertificatePath), 0644u);
  EXPECT_NE(ReadWholeFile(Request.KeyPath).find("-----BEGIN PRIVATE KEY-----"), std::string::npos);

  const TIdentity Made = ReadCertificateFile(Request.CertificatePath);
  ASSERT_NE(Made.Certificate, nullptr);
  X509* C = Made.Certificate.get();

  // The fingerprint printed is the SHA-256 of the certificate's DER bytes.
  unsigned char Digest[32];
  unsigned int Length = 0;
  ASSERT_EQ(X509_digest(C, EVP_sha256(), Digest, &Length), 1);
  std::string Expected;
  char Pair[4];
  for (unsigned I = 0; I < Length; ++I) {
    std::snprintf(Pair, sizeof Pair, I ? ":%02X" : "%02X", Digest[I]);
    Expected += Pair;
  }
  EXPECT_EQ(Fingerprint, Expected);

  // Valid from now for the stated number of days, and not an authority.
  time_t Now = std::time(nullptr);
  int Days = 0, Seconds = 0;
  ASSERT_EQ(ASN1_TIME_diff(&Days, &Seconds, X509_get0_notBefore(C), X509_get0_notAfter(C)), 1);
  EXPECT_EQ(Days, SelfSignedValidDays);
  EXPECT_LE(X509_cmp_time(X509_get0_notBefore(C), &Now), 0);
  EXPECT_EQ(X509_check_ca(C), 0);

  std::string LoadWhy;
  const auto Context = TTlsServerContext::Load({Request.CertificatePath, Request.KeyPath, ""}, LoadWhy);
  ASSERT_NE(Context, nullptr) << LoadWhy;
  EXPECT_EQ(Context->Subject(), "CN=bridge-7.example");

  struct NameCase {
    const char* Host;
    const char* Ip;
    bool Accepted;
  };
  for (const NameCase Case : {NameCase{"bridge-7.example", nullptr, true}, NameCase{"localhost", nullptr, true},
                              NameCase{nullptr, "127.0.0.1", true}, NameCase{"other.example", nullptr, false},
                              NameCase{nullptr, "127.0.0.2", false}}) {
    TTlsLayer Layer(Context);
    TTlsTestClient Client({.Trusted = &Made, .Host = Case.Host, .Ip = Case.Ip});
    std::string Plain;
    Client.Exchange(Layer, Plain);
    const char* Name = Case.Host ? Case.Host : Case.Ip;
    EXPECT_EQ(Client.Connected() && !Client.ClientFailed, Case.Accepted) << Name;
    EXPECT_EQ(SSL_get_verify_result(Client.Handle()) == X509_V_OK, Case.Accepted) << Name;
  }
}

// Either file existing, in any form, keeps both from being written.
TEST_F(SelfSignedTest, NeverOverwrites) {
  struct ExistingCase {
    const char* Name;
    void (*Make)(const TSelfSignedRequest& Request);
    const std::string TSelfSignedRequest::*Refused;
  };
  const ExistingCase Cases[] = {
      {"Certificate", [](const TSelfSignedRequest& R) { WriteWholeFile(R.CertificatePath, "mine"); },
       &TSelfSignedRequest::CertificatePath},
      {"Key", [](const TSelfSignedRequest& R) { WriteWholeFile(R.KeyPath, "mine"); }, &TSelfSignedRequest::KeyPath},
      {"DanglingLinkAsKey", [](const TSelfSignedRequest& R) { ASSERT_EQ(::symlink("/nonexistent/x", R.KeyPath.c_str()), 0); },
       &TSelfSignedRequest::KeyPath},
  };
  for (const ExistingCase& Case : Cases) {
    ::unlink(Request.CertificatePath.c_str());
    ::unlink(Request.KeyPath.c_str());
    Case.Make(Request);
    std::string Fingerprint, Why;
    EXPECT_FALSE(MakeSelfSignedCertificate(Request, Fingerprint, Why)) << Case.Name;
    EXPECT_EQ(Why, Request.*Case.Refused + " exists already: not overwritten") << Case.Name;
    EXPECT_EQ(Fingerprint, "") << Case.Name;
    for (const std::string* Path : {&Request.CertificatePath, &Request.KeyPath}) {
      if (*Path == Request.*Case.Refused) continue;
      EXPECT_EQ(::access(Path->c_str(), F_OK), -1) << Case.Name << ": " << *Path << " written";
    }
    if (std::string(Case.Name) != "DanglingLinkAsKey") {
      EXPECT_EQ(ReadWholeFile(Request.*Case.Refused), "mine") << Case.Name;
    }
  }
}

TEST_F(SelfSignedTest, AFolderThatCannotBeWrittenLeavesNoHalfPair) {
  Request.CertificatePath = Dir.File("missing/q.crt");
  std::string Fingerprint, Why;
  EXPECT_FALSE(MakeSelfSignedCertificate(Request, Fingerprint, Why));
  EXPECT_EQ(Why, Request.CertificatePath + ": No such file or directory");
  EXPECT_EQ(::access(Request.KeyPath.c_str(), F_OK), -1);
}

// A host name that cannot stand in a DNS name stays in the subject alone.
TEST_F(SelfSignedTest, AnOddHostNameStaysOutOfTheAlternativeNames) {
  Request.HostName = "a,b";
  std::string Fingerprint, Why;
  ASSERT_TRUE(MakeSelfSignedCertificate(Request, Fingerprint, Why)) << Why;
  const TIdentity Made = ReadCertificateFile(Request.CertificatePath);
  GENERAL_NAMES* Names =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(Made.Certificate.get(), NID_subject_alt_name, nullptr, nullptr));
  ASSERT_NE(Names, nullptr);
  EXPECT_EQ(sk_GENERAL_NAME_num(Names), 2);
  GENERAL_NAMES_free(Names);
}

}  // namespace
