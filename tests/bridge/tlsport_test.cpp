// The bridge's TLS port: a client with a certificate joins the one client
// list (its tooltip names the certificate's subject) and reaches the device;
// a handshake that fails is a failing connection with its reason in words; an
// address on the ban list is reset before any handshake; files that cannot
// be used keep the port shut with the reason under "Last:", and SIGHUP's
// reload opens it once they can.
#include "tests/bridge/bridge_fixture.h"
#include "tests/net/tls_fixture.h"
#include "tests/support/files.h"

#include <sys/stat.h>

#include <algorithm>

namespace {

// One CA for the server's and the client's certificates.
struct TBridgePki {
  TIdentity Authority = MakeIdentity({.CommonName = "Bridge CA", .IsAuthority = true});
  TIdentity Server = MakeIdentity({.CommonName = "localhost", .Issuer = &Authority});
  TIdentity Client = MakeIdentity({.CommonName = "alice", .Issuer = &Authority});
};

const TBridgePki& Pki() {
  static const TBridgePki Shared;
  return Shared;
}

// A TLS client over a real loopback connection: the test's client SSL on one
// side of memory buffers, the socket on the other, pumped while the event
// loop runs.
class TSocketTlsClient {
public:
  TSocketTlsClient(uint16_t Port, const TTlsTestClient::TOptions& Options, const std::string& Source = "127.0.0.1")
      : Peer(Port, Source), Tls(Options) {}

  // Moves bytes both ways once; true when the client's handshake is done.
  bool Pump() {
    if (!Tls.Connected()) SSL_do_handshake(Tls.Handle());
    const std::string Wire = Tls.TakeWire();
    if (!Wire.empty()) Peer.Send(Wire);
    Peer.ReadAvailable();
    if (Peer.Received().size() > Fed) {
      Tls.Feed(Peer.Received().substr(Fed));
      Fed = Peer.Received().size();
    }
    // What reading made the client say (its last handshake flight) goes out too.
    const std::string Answer = Tls.TakeWire();
    if (!Answer.empty()) Peer.Send(Answer);
    return Tls.Connected();
  }
  bool Handshake() {
    return WaitUntil([&] { return Pump(); }, 5000);
  }
  void Write(const std::string& Plain) {
    Tls.Write(Plain);
    Pump();
  }
  bool ReadAtLeast(size_t Count) {
    return WaitUntil([&] {
      Pump();
      return Tls.Read.size() >= Count;
    }, 5000);
  }
  TLoopbackPeer Peer;
  TTlsTestClient Tls;

private:
  size_t Fed = 0;
};

class TlsPortTest : public TBridgeFixture {
protected:
  void WriteServerFiles(mode_t KeyMode = 0600) {
    WriteTextFile(Temp.File("quillan.crt"), CertificatePem(Pki().Server));
    WriteTextFile(Temp.File("quillan.key"), KeyPem(Pki().Server), KeyMode);
    WriteTextFile(Temp.File("ca.crt"), CertificatePem(Pki().Authority));
  }
  // A session on a pty with the TLS port on the default file names.
  bool StartWithTls(const std::string& ClientCA) {
    TlsPort = FreeTcpPort();
    Change([&](TBridgeSettings& S) {
      S.TlsPort = TlsPort;
      S.TlsClientCA = ClientCA;
    });
    return StartPtySession();
  }
  bool TlsListening() {
    const std::vector<uint16_t> Ports = Bridge.Server().ListeningPorts();
    return std::find(Ports.begin(), Ports.end(), TlsPort) != Ports.end();
  }
  uint16_t TlsPort = 0;
};

TEST_F(TlsPortTest, AClientWithACertificateIsOneOfTheClientsAndReachesTheDevice) {
  WriteServerFiles();
  ASSERT_TRUE(StartWithTls("ca.crt"));
  ASSERT_TRUE(TlsListening()) << Bridge.LastError().Words;
  TBridgeClient* Raw = Connect();
  ASSERT_NE(Raw, nullptr);

  TSocketTlsClient Client(TlsPort, {.Own = &Pki().Client, .Trusted = &Pki().Authority, .Host = "localhost"});
  ASSERT_TRUE(Client.Handshake());
  ASSERT_TRUE(WaitUntil([&] { return ClientCount() == 2; }));
  EXPECT_NE(Bridge.ClientTip(1).find("TLS client certificate: CN=alice,O=Quillan tests"), std::string::npos)
      << Bridge.ClientTip(1);
  EXPECT_EQ(Bridge.ClientTip(0).find("TLS"), std::string::npos) << Bridge.ClientTip(0);

  Client.Write("over TLS");
  ASSERT_TRUE(WaitUntil([&] { return Pty->Received() == "over TLS"; }));
  ASSERT_TRUE(Pty->Write("answer"));
  ASSERT_TRUE(Client.ReadAtLeast(6));
  EXPECT_EQ(Client.Tls.Read, "answer");
  ASSERT_TRUE(WaitUntil([&] { return Raw->Received() == "answer"; }));
}

TEST_F(TlsPortTest, AFailedHandshakeIsAFailingConnectionWithItsReasonInWords) {
  WriteServerFiles();
  ASSERT_TRUE(StartWithTls("ca.crt"));
  ASSERT_TRUE(TlsListening());
  const int64_t ErrorsBefore = Bridge.Totals().Errors;
  TSocketTlsClient Client(TlsPort, {.Trusted = &Pki().Authority});
  ASSERT_TRUE(WaitUntil([&] {
    Client.Pump();
    return Bridge.Totals().Errors > ErrorsBefore;
  }, 5000));
  const std::string Words = Bridge.LastError().Words;
  const std::string PortText = std::to_string(Client.Peer.LocalPort());
  EXPECT_EQ(Words, "127.0.0.1:" + PortText + ": TLS handshake failed: no client certificate");
  EXPECT_EQ(Bridge.LastError().Text.rfind("10053 (", 0), 0u) << Bridge.LastError().Text;
  EXPECT_EQ(ClientCount(), 0);
  EXPECT_NE(Client.Peer.WaitForEnd(2000), TLoopbackPeer::TEnd::Open);
}

TEST_F(TlsPortTest, AnAddressOnTheBanListIsResetBeforeAnyHandshake) {
  WriteServerFiles();
  WriteWholeFile(Temp.File("quillan.ban"), "127.0.0.7\n");
  Bridge.LoadLists();
  ASSERT_TRUE(StartWithTls(""));
  ASSERT_TRUE(TlsListening());
  TLoopbackPeer Banned(TlsPort, "127.0.0.7");
  ASSERT_TRUE(Banned.IsOpen());
  EXPECT_EQ(Banned.WaitForEnd(3000), TLoopbackPeer::TEnd::Reset);
  // Not a byte of a handshake went to it, nothing waits for one, nothing is counted as failing.
  EXPECT_EQ(Banned.Received(), "");
  EXPECT_EQ(Bridge.Server().WaitingCount(), 0);
  EXPECT_EQ(Bridge.Totals().Errors, 0);
  // Another address on the same port is served.
  TSocketTlsClient Other(TlsPort, {.Trusted = &Pki().Authority}, "127.0.0.8");
  EXPECT_TRUE(Other.Handshake());
}

TEST_F(TlsPortTest, UnusableFilesKeepThePortShutUntilAReloadFindsThemUsable) {
  WriteServerFiles(0644);
  ASSERT_TRUE(StartWithTls(""));
  EXPECT_FALSE(TlsListening());
  EXPECT_EQ(Bridge.LastError().Text.rfind("TLS port " + std::to_string(TlsPort) + " not opened (", 0), 0u)
      << Bridge.LastError().Text;
  EXPECT_EQ(Bridge.LastError().Words,
            "TLS key " + Temp.File("quillan.key") + " is open to others than its owner (mode 0644): refused, as a "
            "private key must be; make it private with \"chmod 600 " + Temp.File("quillan.key") +
                "\"; the TLS port " + std::to_string(TlsPort) + " is not opened, the server port goes on");
  TBridgeClient* Raw = Connect();
  ASSERT_NE(Raw, nullptr);

  ASSERT_EQ(::chmod(Temp.File("quillan.key").c_str(), 0600), 0);
  Bridge.Reload();
  EXPECT_TRUE(TlsListening());
  TSocketTlsClient Client(TlsPort, {.Trusted = &Pki().Authority});
  EXPECT_TRUE(Client.Handshake());
  EXPECT_TRUE(WaitUntil([&] { return ClientCount() == 2; }));

  // Files spoiled again: the reload keeps what it has, and says so.
  WriteTextFile(Temp.File("quillan.crt"), "not a certificate");
  Bridge.Reload();
  EXPECT_TRUE(TlsListening());
  EXPECT_EQ(Bridge.LastError().Text.rfind("TLS files not read again (", 0), 0u) << Bridge.LastError().Text;
  TSocketTlsClient Later(TlsPort, {.Trusted = &Pki().Authority});
  EXPECT_TRUE(Later.Handshake());
}

}  // namespace
