// TLS on a port of its own: the server context's checks of its files, and a
// connection's layer against a real client-side SSL in memory (handshakes with
// and without client certificates, the failures in words, bytes both ways,
// plaintext held back until the handshake is done).
#include "net/tlslayer.h"
#include "net/tlsservercontext.h"
#include "net/x509text.h"
#include "tests/net/tls_fixture.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace quillan;

namespace {

// The files of one server: a CA that signs a server and a client certificate,
// and identities that should be refused.
struct TPki {
  TIdentity Authority = MakeIdentity({.CommonName = "Test CA", .IsAuthority = true});
  TIdentity Server = MakeIdentity({.CommonName = "server", .Issuer = &Authority});
  TIdentity Client = MakeIdentity({.CommonName = "alice", .Issuer = &Authority});
  TIdentity Stranger = MakeIdentity({.CommonName = "mallory"});  // self-signed
  TIdentity ExpiredClient =
      MakeIdentity({.CommonName = "old", .Issuer = &Authority, .ValidFromDays = -30, .ValidToDays = -1});
};

const TPki& Pki() {
  static const TPki Shared;
  return Shared;
}

// A folder with server.crt, server.key (0600) and ca.crt of the shared PKI.
struct TServerFiles {
  TTempDir Dir;
  TTlsFiles Files{Dir.File("server.crt"), Dir.File("server.key"), Dir.File("ca.crt")};
  TServerFiles() {
    WriteTextFile(Files.Certificate, CertificatePem(Pki().Server));
    WriteTextFile(Files.Key, KeyPem(Pki().Server), 0600);
    WriteTextFile(Files.ClientCA, CertificatePem(Pki().Authority));
  }
};

// ---- The context's checks of its files ----

gid_t GroupId(const char* Name) {
  const struct group* Entry = ::getgrnam(Name);
  if (!Entry) ADD_FAILURE() << "no group " << Name << " on this machine (tools/test.sh installs ssl-cert)";
  return Entry ? Entry->gr_gid : gid_t(-1);
}

void GiveKeyTo(TServerFiles& Server, gid_t Group, mode_t Mode) {
  EXPECT_EQ(::chown(Server.Files.Key.c_str(), uid_t(-1), Group), 0) << std::strerror(errno);
  ::chmod(Server.Files.Key.c_str(), Mode);
}

struct ContextCase {
  const char* Name;
  // Spoils the good files in Dir; Files may be pointed elsewhere.
  void (*Spoil)(TServerFiles& Server);
  // The whole message, '@' standing for the folder; empty: the files load.
  const char* Why;
};

const ContextCase kContextCases[] = {
    {"GoodWithClientCA", [](TServerFiles&) {}, ""},
    {"GoodWithoutClientCA", [](TServerFiles& S) { S.Files.ClientCA.clear(); }, ""},
    {"CertificateMissing", [](TServerFiles& S) { ::unlink(S.Files.Certificate.c_str()); },
     "TLS certificate @server.crt: No such file or directory"},
    {"CertificateIsAFolder", [](TServerFiles& S) { S.Files.Certificate = S.Dir.Path(); },
     "TLS certificate @: Is a directory"},
    {"CertificateNotPem", [](TServerFiles& S) { WriteTextFile(S.Files.Certificate, "not a certificate\n"); },
     "TLS certificate @server.crt: no start line (no usable PEM certificate in it)"},
    {"KeyMissing", [](TServerFiles& S) { ::unlink(S.Files.Key.c_str()); },
     "TLS key @server.key: No such file or directory"},
    {"KeyReadableByOthers", [](TServerFiles& S) { ::chmod(S.Files.Key.c_str(), 0644); },
     "TLS key @server.key is open to others than its owner (mode 0644): refused, as a private key must be; "
     "make it private with \"chmod 600 @server.key\""},
    {"KeyReadableByOthersOnly", [](TServerFiles& S) { ::chmod(S.Files.Key.c_str(), 0604); },
     "TLS key @server.key is open to others than its owner (mode 0604): refused, as a private key must be; "
     "make it private with \"chmod 600 @server.key\""},
    // The group may read the key when it is the program's own or ssl-cert
    // (Debian's group for keys that services share); never write it.
    {"KeyReadableByOwnGroup", [](TServerFiles& S) { GiveKeyTo(S, ::getegid(), 0640); }, ""},
    {"KeyReadableBySslCert", [](TServerFiles& S) { GiveKeyTo(S, GroupId("ssl-cert"), 0640); }, ""},
    {"KeyWritableByOwnGroup", [](TServerFiles& S) { GiveKeyTo(S, ::getegid(), 0660); },
     "TLS key @server.key is open to others than its owner (mode 0660): refused, as a private key must be; "
     "make it private with \"chmod 600 @server.key\""},
    {"KeyReadableByAnotherGroup", [](TServerFiles& S) { GiveKeyTo(S, GroupId("nogroup"), 0640); },
     "TLS key @server.key may be read by group nogroup (mode 0640): refused, as a private key must be; give it "
     "to group ssl-cert (\"chgrp ssl-cert @server.key\") or make it private with \"chmod 600 @server.key\""},
    {"KeyNotPem", [](TServerFiles& S) { WriteTextFile(S.Files.Key, CertificatePem(Pki().Server), 0600); },
     "TLS key @server.key: no usable PEM private key in it"},
    {"KeyWithPassPhrase", [](TServerFiles& S) { WriteTextFile(S.Files.Key, KeyPem(Pki().Server, "secret"), 0600); },
     "TLS key @server.key: protected by a pass phrase, which the program cannot ask for"},
    {"KeyOfAnotherCertificate", [](TServerFiles& S) { WriteTextFile(S.Files.Key, KeyPem(Pki().Client), 0600); },
     "TLS key @server.key does not match the certificate @server.crt"},
    {"CertificateExpired",
     [](TServerFiles& S) {
       const TIdentity Old = MakeIdentity({.CommonName = "server", .ValidFromDays = -20, .ValidToDays = -10});
       WriteTextFile(S.Files.Certificate, CertificatePem(Old));
       WriteTextFile(S.Files.Key, KeyPem(Old), 0600);
       // The day is the certificate's own, read back independently of the code under test.
       WriteTextFile(S.Dir.File("expected"), CertificateTime(X509_get0_notAfter(Old.Certificate.get())));
     },
     "TLS certificate @server.crt expired on *"},
    {"CertificateNotValidYet",
     [](TServerFiles& S) {
       const TIdentity Early = MakeIdentity({.CommonName = "server", .ValidFromDays = 2, .ValidToDays = 10});
       WriteTextFile(S.Files.Certificate, CertificatePem(Early));
       WriteTextFile(S.Files.Key, KeyPem(Early), 0600);
       WriteTextFile(S.Dir.File("expected"), CertificateTime(X509_get0_notBefore(Early.Certificate.get())));
     },
     "TLS certificate @server.crt is not valid before *"},
    {"ClientCAMissing", [](TServerFiles& S) { ::unlink(S.Files.ClientCA.c_str()); },
     "TLS client CA @ca.crt: No such file or directory"},
    {"ClientCAEmpty", [](TServerFiles& S) { WriteTextFile(S.Files.ClientCA, ""); },
     "TLS client CA @ca.crt: no PEM certificate in it"},
};

class ContextTest : public ::testing::TestWithParam<ContextCase> {};

TEST_P(ContextTest, LoadsGoodFilesAndRefusesOthersInWords) {
  TServerFiles Server;
  GetParam().Spoil(Server);
  std::string Why;
  const auto Context = TTlsServerContext::Load(Server.Files, Why);
  std::string Expected = GetParam().Why;
  for (size_t At; (At = Expected.find('@')) != std::string::npos;) Expected.replace(At, 1, Server.Dir.Path());
  if (const size_t Star = Expected.find('*'); Star != std::string::npos) {
    std::ifstream In(Server.Dir.File("expected"));
    Expected.replace(Star, 1, std::string(std::istreambuf_iterator<char>(In), {}));
  }
  if (Expected.empty()) {
    ASSERT_NE(Context, nullptr) << Why;
    EXPECT_EQ(Context->Subject(), "CN=server,O=Quillan tests");
    EXPECT_EQ(Context->RequiresClientCertificate(), !Server.Files.ClientCA.empty());
  } else {
    EXPECT_EQ(Context, nullptr);
    EXPECT_EQ(Why, Expected);
  }
  // A refusal leaves nothing behind in OpenSSL's error queue for the next user.
  EXPECT_EQ(ERR_peek_error(), 0UL);
}

INSTANTIATE_TEST_SUITE_P(Files, ContextTest, ::testing::ValuesIn(kContextCases),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// ---- A connection's layer ----

class TlsLayerTest : public ::testing::Test {
protected:
  std::shared_ptr<TTlsServerContext> Load(bool Mutual) {
    if (!Mutual) Server.Files.ClientCA.clear();
    std::string Why;
    auto Context = TTlsServerContext::Load(Server.Files, Why);
    EXPECT_NE(Context, nullptr) << Why;
    return Context;
  }
  TServerFiles Server;
};

std::string AllByteValues(int Times) {
  std::string Bytes;
  for (int T = 0; T < Times; ++T)
    for (int B = 0; B < 256; ++B) Bytes += static_cast<char>(B);
  return Bytes;
}

TEST_F(TlsLayerTest, ServerOnlyCarriesEveryByteValueBothWays) {
  TTlsLayer Layer(Load(false));
  TTlsTestClient Client({.Trusted = &Pki().Authority});
  std::string Plain;
  EXPECT_FALSE(Layer.Ready());
  ASSERT_TRUE(Client.Exchange(Layer, Plain)) << Layer.Failure();
  ASSERT_TRUE(Client.Connected());
  EXPECT_TRUE(Layer.Ready());
  EXPECT_EQ(Layer.Failure(), "");
  EXPECT_EQ(Layer.Description(), "TLS, no client certificate");
  EXPECT_EQ(SSL_get_verify_result(Client.Handle()), X509_V_OK);

  // 200 KiB each way: more than one record and more than one read.
  const std::string Up = AllByteValues(800);
  Client.Write(Up);
  ASSERT_TRUE(Client.Exchange(Layer, Plain));
  EXPECT_EQ(Plain, Up);

  const std::string Down = AllByteValues(800);
  std::string Wire;
  ASSERT_TRUE(Layer.ToWire(Down, Wire));
  EXPECT_EQ(Wire.find(Down.substr(0, 256)), std::string::npos) << "plaintext on the wire";
  Client.Feed(Wire);
  EXPECT_EQ(Client.Read, Down);
}

TEST_F(TlsLayerTest, HandshakeGoesOnWhateverSlicesTheBytesComeIn) {
  for (size_t Slice : {1u, 7u, 100u}) {
    TTlsLayer Layer(Load(true));
    TTlsTestClient Client({.Own = &Pki().Client, .Trusted = &Pki().Authority});
    std::string Plain;
    ASSERT_TRUE(Client.Exchange(Layer, Plain, Slice)) << Slice << ": " << Layer.Failure();
    EXPECT_TRUE(Layer.Ready()) << Slice;
    Client.Write("ping");
    ASSERT_TRUE(Client.Exchange(Layer, Plain, Slice));
    EXPECT_EQ(Plain, "ping");
  }
}

TEST_F(TlsLayerTest, MutualTlsTellsTheClientCertificatesSubject) {
  TTlsLayer Layer(Load(true));
  TTlsTestClient Client({.Own = &Pki().Client, .Trusted = &Pki().Authority});
  std::string Plain;
  ASSERT_TRUE(Client.Exchange(Layer, Plain)) << Layer.Failure();
  EXPECT_TRUE(Layer.Ready());
  EXPECT_EQ(Layer.Description(), "TLS client certificate: CN=alice,O=Quillan tests");
}

// Each TLS version the server takes, and the ones it refuses.
TEST_F(TlsLayerTest, SpeaksTls12And13Only) {
  struct VersionCase {
    int Version;
    bool Served;
  };
  for (const VersionCase Case : {VersionCase{TLS1_3_VERSION, true}, VersionCase{TLS1_2_VERSION, true},
                                 VersionCase{TLS1_1_VERSION, false}, VersionCase{TLS1_VERSION, false}}) {
    TTlsLayer Layer(Load(false));
    TTlsTestClient Client({.MaxVersion = Case.Version, .MinVersion = Case.Version});
    std::string Plain;
    EXPECT_EQ(Client.Exchange(Layer, Plain), Case.Served) << Case.Version;
    EXPECT_EQ(Layer.Ready(), Case.Served) << Case.Version;
    if (Case.Served) {
      EXPECT_EQ(SSL_version(Client.Handle()), Case.Version);
    } else {
      EXPECT_EQ(Layer.Failure(), "TLS handshake failed: unsupported protocol") << Case.Version;
    }
  }
}

struct RefusalCase {
  const char* Name;
  bool Mutual;
  const TIdentity* (*Own)();
  // Bytes sent instead of a client's handshake; empty: a real client.
  std::string Raw;
  const char* Failure;
};

const RefusalCase kRefusals[] = {
    {"NoClientCertificate", true, [] { return static_cast<const TIdentity*>(nullptr); }, "",
     "TLS handshake failed: no client certificate"},
    {"CertificateOfAnotherAuthority", true, [] { return &Pki().Stranger; }, "",
     "TLS handshake failed: certificate verify failed (self-signed certificate)"},
    {"ExpiredClientCertificate", true, [] { return &Pki().ExpiredClient; }, "",
     "TLS handshake failed: certificate verify failed (certificate has expired)"},
    {"PlainText", false, nullptr, "hello\r\n", "TLS handshake failed: not TLS"},
    {"HttpRequest", false, nullptr, "GET / HTTP/1.1\r\nHost: x\r\n\r\n", "TLS handshake failed: not TLS"},
    {"ZeroBytes", false, nullptr, std::string(64, '\0'), "TLS handshake failed: not TLS"},
    // A handshake record header, then nonsense.
    {"GarbageAfterRecordHeader", false, nullptr, std::string("\x16\x03\x01\x00\x05" "abcde", 10),
     "TLS handshake failed: *"},
};

class RefusalTest : public TlsLayerTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(RefusalTest, EndsTheConnectionWithTheReasonInWords) {
  const RefusalCase& Case = GetParam();
  TTlsLayer Layer(Load(Case.Mutual));
  std::string Plain, Reply;
  bool Going;
  if (Case.Raw.empty()) {
    TTlsTestClient Client({.Own = Case.Own(), .Trusted = &Pki().Authority});
    Going = Client.Exchange(Layer, Plain);
  } else {
    Going = Layer.FromWire(Case.Raw, Plain, Reply);
  }
  EXPECT_FALSE(Going);
  EXPECT_FALSE(Layer.Ready());
  EXPECT_EQ(Plain, "");
  const std::string Expected = Case.Failure;
  if (Expected.back() == '*') {
    EXPECT_EQ(Layer.Failure().rfind(Expected.substr(0, Expected.size() - 1), 0), 0u) << Layer.Failure();
    EXPECT_GT(Layer.Failure().size(), Expected.size());
  } else {
    EXPECT_EQ(Layer.Failure(), Expected);
  }
  // Once failed, it stays failed, whatever comes.
  EXPECT_FALSE(Layer.FromWire("more", Plain, Reply));
  std::string Wire;
  EXPECT_FALSE(Layer.ToWire("x", Wire));
  EXPECT_EQ(ERR_peek_error(), 0UL);
}

INSTANTIATE_TEST_SUITE_P(Clients, RefusalTest, ::testing::ValuesIn(kRefusals),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// A client's chain as real deployments have it (up to four authorities
// between its certificate and the trusted one) is accepted; a deeper one is
// refused before its signatures are checked, and a certificate list longer
// than 32 KiB as soon as its length is read, before any certificate in it is
// parsed (a list of 131 cost 14 times a handshake's time before).
struct ChainCase {
  const char* Name;
  int Intermediates;  // authorities between the client's certificate and the trusted one
  int Padding;        // further certificates sent after the chain
  const char* Failure;  // "" for accepted
};

const ChainCase kChains[] = {
    {"OneIntermediate", 1, 0, ""},
    {"FourIntermediates", 4, 0, ""},
    {"FiveIntermediates", 5, 0, "TLS handshake failed: certificate verify failed (certificate chain too long)"},
    {"DeepChainWithinTheBytes", 40, 0, "TLS handshake failed: certificate verify failed (certificate chain too long)"},
    {"HundredAndThirtyCertificates", 1, 129, "TLS handshake failed: excessive message size"},
};

class ChainTest : public TlsLayerTest, public ::testing::WithParamInterface<ChainCase> {};

TEST_P(ChainTest, DeepOrLargeClientChainsAreRefusedBeforeTheyCost) {
  const ChainCase& Case = GetParam();
  std::vector<TIdentity> Made;
  Made.reserve(size_t(Case.Intermediates + Case.Padding + 1));
  const TIdentity* Issuer = &Pki().Authority;
  for (int I = 0; I < Case.Intermediates; ++I) {
    Made.push_back(MakeIdentity({.CommonName = "level " + std::to_string(I), .Issuer = Issuer, .IsAuthority = true}));
    Issuer = &Made.back();
  }
  std::vector<const TIdentity*> Chain;
  for (auto Link = Made.rbegin(); Link != Made.rend(); ++Link) Chain.push_back(&*Link);
  for (int I = 0; I < Case.Padding; ++I) {
    Made.push_back(MakeIdentity({.CommonName = "padding " + std::to_string(I), .IsAuthority = true}));
    Chain.push_back(&Made.back());
  }
  const TIdentity Leaf = MakeIdentity({.CommonName = "bob", .Issuer = Issuer});
  TTlsLayer Layer(Load(true));
  TTlsTestClient Client({.Own = &Leaf, .Chain = Chain, .Trusted = &Pki().Authority});
  std::string Plain;
  const bool Going = Client.Exchange(Layer, Plain);
  EXPECT_EQ(Layer.Failure(), Case.Failure);
  EXPECT_EQ(Going, std::string(Case.Failure).empty());
  EXPECT_EQ(Layer.Ready(), std::string(Case.Failure).empty());
  ERR_clear_error();
}

INSTANTIATE_TEST_SUITE_P(Chains, ChainTest, ::testing::ValuesIn(kChains),
                         [](const auto& Info) { return std::string(Info.param.Name); });

TEST_F(TlsLayerTest, HalfAHandshakeLeavesTheConnectionWaiting) {
  TTlsLayer Layer(Load(false));
  TTlsTestClient Client({});
  SSL_do_handshake(Client.Handle());
  const std::string Hello = Client.TakeWire();
  ASSERT_GT(Hello.size(), 10u);
  std::string Plain, Reply;
  EXPECT_TRUE(Layer.FromWire(std::string_view(Hello).substr(0, Hello.size() / 2), Plain, Reply));
  EXPECT_FALSE(Layer.Ready());
  EXPECT_EQ(Layer.Failure(), "");
  EXPECT_EQ(Reply, "");
}

TEST_F(TlsLayerTest, PlaintextSentBeforeTheHandshakeWaitsWithinItsBound) {
  TTlsLayer Layer(Load(false));
  std::string Wire;
  ASSERT_TRUE(Layer.ToWire("early ", Wire));
  ASSERT_TRUE(Layer.ToWire("bytes", Wire));
  EXPECT_EQ(Wire, "");  // nothing may leave before the handshake
  TTlsTestClient Client({});
  std::string Plain;
  ASSERT_TRUE(Client.Exchange(Layer, Plain));
  EXPECT_EQ(Client.Read, "early bytes");

  TTlsLayer Flooded(Load(false));
  EXPECT_TRUE(Flooded.ToWire(std::string(TTlsLayer::MaxHeldPlain, 'a'), Wire));
  EXPECT_FALSE(Flooded.ToWire("b", Wire));
  EXPECT_EQ(Flooded.Failure(), "TLS failed: more than 64 KiB to send before the handshake was done");
}

TEST_F(TlsLayerTest, ClientsCloseNotifyIsAnsweredAndLaterBytesDropped) {
  TTlsLayer Layer(Load(false));
  TTlsTestClient Client({});
  std::string Plain;
  ASSERT_TRUE(Client.Exchange(Layer, Plain));
  Client.Write("last");
  SSL_shutdown(Client.Handle());
  EXPECT_TRUE(Client.Exchange(Layer, Plain));
  EXPECT_EQ(Plain, "last");
  EXPECT_TRUE(Client.ServerClosed);
  std::string Wire;
  EXPECT_TRUE(Layer.ToWire("after", Wire));
  EXPECT_EQ(Wire, "");
}

TEST_F(TlsLayerTest, ARenegotiationIsRefused) {
  TTlsLayer Layer(Load(false));
  TTlsTestClient Client({.MaxVersion = TLS1_2_VERSION});
  std::string Plain;
  ASSERT_TRUE(Client.Exchange(Layer, Plain));
  ASSERT_EQ(SSL_renegotiate(Client.Handle()), 1);
  SSL_do_handshake(Client.Handle());
  Client.Exchange(Layer, Plain);
  // The server answers a renegotiation with a no_renegotiation alert, never a
  // new handshake: the client's attempt does not complete.
  EXPECT_EQ(SSL_renegotiate_pending(Client.Handle()), 1);
  EXPECT_EQ(SSL_get_secure_renegotiation_support(Client.Handle()), 1);
}

// A context loaded again serves new connections; one made before keeps its own.
TEST_F(TlsLayerTest, AConnectionKeepsTheContextItStartedWith) {
  auto First = Load(false);
  TTlsLayer Layer(First);
  First.reset();  // what a reload does to the old context
  TTlsTestClient Client({.Trusted = &Pki().Authority});
  std::string Plain;
  ASSERT_TRUE(Client.Exchange(Layer, Plain));
  EXPECT_TRUE(Layer.Ready());
}

}  // namespace
