// The TLS port of the real program, with certificates made by the openssl
// command and real clients: Python's ssl module and socat. Mutual TLS carries
// every byte value both ways; a client without a certificate, plain text,
// garbage and a half handshake end in words within the handshake limit while
// the raw port's clients are served; a flood of clients that never shake hands
// gives every descriptor back; a bad certificate or key keeps the TLS port shut
// and the raw port open; --make-cert gives a pair a client trusts as it is;
// SIGHUP puts a new certificate in force for new connections.

#include <QProcess>
#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "tests/e2e/e2e_fixture.h"

namespace {

// A helper process of the test (a TLS client, the openssl command), ended by
// its own PID with the test.
class TClientProcess {
public:
  TClientProcess(const std::string& Folder, const QString& Program, const QStringList& Arguments) {
    Process.setProcessChannelMode(QProcess::MergedChannels);
    Process.setWorkingDirectory(QString::fromStdString(Folder));
    Process.start(Program, Arguments);
  }
  ~TClientProcess() {
    if (Process.state() == QProcess::NotRunning) return;
    Process.kill();
    Process.waitForFinished(5000);
  }
  // Collects output until it holds Part (or the process ended without it).
  bool WaitFor(const std::string& Part, int TimeoutMs = 20000) {
    return WaitUntil(
        [&] {
          Seen += Process.readAll().toStdString();
          return Contains(Seen, Part) || (Process.state() == QProcess::NotRunning && !Process.bytesAvailable());
        },
        TimeoutMs) &&
           Contains(Seen, Part);
  }
  bool Finished(int TimeoutMs = 20000) {
    const bool Ended = WaitUntil([&] { return Process.state() == QProcess::NotRunning; }, TimeoutMs);
    Seen += Process.readAll().toStdString();
    return Ended;
  }
  void Write(const std::string& Bytes) {
    Process.write(Bytes.data(), static_cast<qint64>(Bytes.size()));
  }
  int ExitCode() const { return Process.exitCode(); }
  std::string Seen;

private:
  QProcess Process;
};

std::string AllByteValues() {
  std::string Bytes;
  for (int B = 0; B < 256; ++B) Bytes += static_cast<char>(B);
  return Bytes;
}

// Sockets the process holds open.
int OpenSockets(qint64 Pid) {
  int Count = 0;
  std::error_code Error;
  for (const auto& Entry : std::filesystem::directory_iterator("/proc/" + std::to_string(Pid) + "/fd", Error)) {
    std::error_code LinkError;
    if (std::filesystem::read_symlink(Entry.path(), LinkError).string().rfind("socket:", 0) == 0) ++Count;
  }
  return Count;
}

class TlsE2ETest : public E2ETest {
protected:
  uint16_t TlsPort = UnusedLoopbackPort();

  // Runs a shell command line in the test's folder; its output on failure.
  void Shell(const std::string& Line) {
    TClientProcess Run(Temp.Path(), "bash", {"-ec", QString::fromStdString(Line)});
    ASSERT_TRUE(Run.Finished(60000)) << Line;
    ASSERT_EQ(Run.ExitCode(), 0) << Line << "\n" << Run.Seen;
  }

  // With the openssl command, as docs/tls.md shows it: a CA, a server
  // certificate it signs for localhost and 127.0.0.1, a client certificate
  // "alice" it signs, and a self-signed "mallory" it does not know.
  void MakeCertificates() {
    Shell(
        "new_key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out \"$1\" 2>/dev/null; }\n"
        "new_key ca.key\n"
        "openssl req -x509 -new -key ca.key -subj '/CN=Test CA' -days 30 -out ca.crt\n"
        "new_key server.key\n"
        "openssl req -new -key server.key -subj '/CN=localhost' -out server.csr\n"
        "printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\n' > server.ext\n"
        "openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 30 "
        "  -extfile server.ext -out server.crt 2>/dev/null\n"
        "new_key alice.key\n"
        "openssl req -new -key alice.key -subj '/CN=alice/O=Quillan tests' -out alice.csr\n"
        "printf 'extendedKeyUsage=clientAuth\\n' > client.ext\n"
        "openssl x509 -req -in alice.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 30 "
        "  -extfile client.ext -out alice.crt 2>/dev/null\n"
        "new_key mallory.key\n"
        "openssl req -x509 -new -key mallory.key -subj '/CN=mallory' -days 30 -out mallory.crt\n"
        "chmod 600 *.key\n");
  }

  // The program with its TLS port on the given files (names relative to its folder).
  void StartWithTls(const std::map<std::string, std::string>& Keys = {}) {
    std::map<std::string, std::string> General = {
        {"TLSPort", std::to_string(TlsPort)}, {"TLSCert", "server.crt"}, {"TLSKey", "server.key"}};
    for (const auto& [Key, Value] : Keys) General[Key] = Value;
    WriteSettings(General);
    Program = std::make_unique<TProgram>(Temp.Path());
    Program->SeparateChannels();
    ASSERT_TRUE(Program->Start());
    ASSERT_TRUE(WaitUntil([&] { return PortListening(Port) || !Program->Running(); }, 15000));
    ASSERT_TRUE(Program->Running()) << Program->Output();
  }

  bool TlsListening() { return WaitUntil([&] { return PortListening(TlsPort); }, 5000); }

  std::string Errors() { return Err += Program->ErrorOutput(); }
  bool WaitForError(const std::string& Part, int TimeoutMs = 15000) {
    return WaitUntil([&] { return Contains(Errors(), Part); }, TimeoutMs);
  }

  // A Python ssl client; Extra adds --ca, --cert and the like.
  std::unique_ptr<TClientProcess> PythonClient(const QStringList& Extra) {
    QStringList Arguments = {QStringLiteral(QUILLAN_SOURCE_DIR "/tests/e2e/tls_client.py"),
                             QString::number(TlsPort)};
    Arguments += Extra;
    return std::make_unique<TClientProcess>(Temp.Path(), "python3", Arguments);
  }

  // A raw-port client that is served: its byte reaches the device.
  void ExpectRawClientServed(TLoopbackPeer& Raw, char Byte) {
    ASSERT_TRUE(Raw.Send(std::string(1, Byte)));
    EXPECT_EQ(Device->ReadExactly(1, 5000), std::string(1, Byte));
  }

  std::string Err;
};

TEST_F(TlsE2ETest, MutualTlsCarriesEveryByteValueBothWays) {
  MakeCertificates();
  WriteWholeFile(Temp.File("up.bin"), AllByteValues());
  StartWithTls({{"TLSClientCA", "ca.crt"}});
  ASSERT_TRUE(TlsListening()) << Errors();

  auto Client = PythonClient({"--ca", "ca.crt", "--cert", "alice.crt", "--key", "alice.key", "--send", "up.bin",
                              "--expect", "256", "--out", "down.bin"});
  ASSERT_TRUE(Client->WaitFor("SENT 256")) << Client->Seen << Errors();
  EXPECT_TRUE(Contains(Client->Seen, "CONNECTED TLSv1.3 localhost")) << Client->Seen;
  EXPECT_EQ(Device->ReadExactly(256, 10000), AllByteValues());
  ASSERT_TRUE(Device->WriteAll(AllByteValues()));
  ASSERT_TRUE(Client->WaitFor("RECEIVED 256")) << Client->Seen;
  EXPECT_EQ(ReadWholeFile(Temp.File("down.bin")), AllByteValues());
  ASSERT_TRUE(Client->Finished());
  EXPECT_EQ(Client->ExitCode(), 0);
  EXPECT_FALSE(Contains(Errors(), "TLS handshake failed")) << Errors();
  StopProgram();
}

TEST_F(TlsE2ETest, ClientsWithoutAnAcceptedCertificateAreRefusedWhileTheRawPortServes) {
  MakeCertificates();
  StartWithTls({{"TLSClientCA", "ca.crt"}});
  ASSERT_TRUE(TlsListening()) << Errors();
  TLoopbackPeer Raw(Port);
  ASSERT_TRUE(Raw.IsOpen());

  struct RefusedCase {
    QStringList Arguments;
    const char* Words;
  };
  const RefusedCase Cases[] = {
      {{"--ca", "ca.crt", "--expect", "1"}, "TLS handshake failed: no client certificate"},
      {{"--ca", "ca.crt", "--cert", "mallory.crt", "--key", "mallory.key", "--expect", "1"},
       "TLS handshake failed: certificate verify failed"},
  };
  char Byte = 'a';
  for (const RefusedCase& Case : Cases) {
    auto Client = PythonClient(Case.Arguments);
    ASSERT_TRUE(Client->Finished()) << Client->Seen;
    EXPECT_EQ(Client->ExitCode(), 3) << Client->Seen;
    EXPECT_TRUE(Contains(Client->Seen, "FAILED")) << Client->Seen;
    EXPECT_TRUE(WaitForError(Case.Words)) << Errors();
    ExpectRawClientServed(Raw, Byte++);
  }
  StopProgram();
}

// What is not TLS ends at once; a handshake that stops half-way ends when the
// limit passes. The raw port's client is served all along.
TEST_F(TlsE2ETest, PlainTextGarbageAndAHalfHandshakeAreClosedWithinTheLimit) {
  MakeCertificates();
  StartWithTls();
  ASSERT_TRUE(TlsListening()) << Errors();
  TLoopbackPeer Raw(Port);
  ASSERT_TRUE(Raw.IsOpen());

  TLoopbackPeer Plain(TlsPort), Garbage(TlsPort), Half(TlsPort);
  ASSERT_TRUE(Plain.IsOpen() && Garbage.IsOpen() && Half.IsOpen());
  const auto Start = std::chrono::steady_clock::now();
  ASSERT_TRUE(Plain.Send("hello, bridge\r\n"));
  ASSERT_TRUE(Garbage.Send(std::string("\x05\xff\x00\x80garbage\x16", 12)));
  // A handshake record's header that announces 512 bytes, and 6 of them.
  ASSERT_TRUE(Half.Send(std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11)));

  EXPECT_NE(Plain.WaitForEnd(5000), TLoopbackPeer::TEnd::Open);
  EXPECT_NE(Garbage.WaitForEnd(5000), TLoopbackPeer::TEnd::Open);
  EXPECT_TRUE(WaitForError("TLS handshake failed: not TLS")) << Errors();
  ExpectRawClientServed(Raw, 'a');
  EXPECT_EQ(Half.WaitForEnd(500), TLoopbackPeer::TEnd::Open);
  ExpectRawClientServed(Raw, 'b');

  EXPECT_NE(Half.WaitForEnd(15000), TLoopbackPeer::TEnd::Open);
  EXPECT_TRUE(WaitForError("TLS handshake failed: not ready in time")) << Errors();
  const auto Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
  EXPECT_GE(Seconds, 9.0);
  EXPECT_LE(Seconds, 14.0);
  ExpectRawClientServed(Raw, 'c');
  StopProgram();
}

// Far more clients than may shake hands at once connect and never do: the
// device's clients are served all along, and every descriptor comes back.
TEST_F(TlsE2ETest, TwoHundredSilentClientsCostNothingThatStays) {
  MakeCertificates();
  StartWithTls();
  ASSERT_TRUE(TlsListening()) << Errors();
  TLoopbackPeer Raw(Port);
  ASSERT_TRUE(Raw.IsOpen());
  ExpectRawClientServed(Raw, '0');
  const int Baseline = OpenSockets(Program->Pid());

  std::vector<std::unique_ptr<TLoopbackPeer>> Silent;
  for (int I = 0; I < 200; ++I) {
    Silent.push_back(std::make_unique<TLoopbackPeer>(TlsPort, "127.0.0.1", false));
    ASSERT_TRUE(Silent.back()->IsOpen());
  }
  // Served while they wait: bytes both ways.
  for (char Byte : std::string("abc")) {
    ExpectRawClientServed(Raw, Byte);
    ASSERT_TRUE(Device->WriteAll(std::string(1, Byte)));
    ASSERT_TRUE(Raw.ReadAtLeast(Raw.Received().size() + 1, 5000));
    SpinFor(500);
  }
  // Past the limit every one has ended, and the program holds what it held before.
  for (auto& Peer : Silent) EXPECT_NE(Peer->WaitForEnd(15000), TLoopbackPeer::TEnd::Open);
  EXPECT_TRUE(WaitUntil([&] { return OpenSockets(Program->Pid()) <= Baseline; }, 5000))
      << OpenSockets(Program->Pid()) << " sockets, " << Baseline << " before";
  ExpectRawClientServed(Raw, 'z');
  StopProgram();
}

struct BadFilesCase {
  const char* Name;
  const char* Spoil;  // a shell line run in the folder after the certificates are made
  const char* Words;
};

const BadFilesCase kBadFiles[] = {
    {"ExpiredCertificate",
     "mkdir old && cd old && touch index.txt && echo 01 > serial\n"
     "printf '[ca]\\ndefault_ca=old\\n[old]\\ndatabase=index.txt\\nnew_certs_dir=.\\nserial=serial\\n"
     "default_md=sha256\\npolicy=any\\n[any]\\ncommonName=supplied\\n' > ca.cnf\n"
     "openssl ca -batch -config ca.cnf -selfsign -keyfile ../server.key -in ../server.csr -out ../server.crt "
     "  -startdate 20200101000000Z -enddate 20200201000000Z -notext 2>/dev/null\n",
     "server.crt expired on 2020-02-01 00:00:00 UTC"},
    {"KeyReadableByOthers", "chmod 644 server.key", "server.key is open to others than its owner (mode 0644)"},
    {"KeyOfAnotherCertificate", "cp alice.key server.key", "server.key does not match the certificate"},
    {"CertificateMissing", "rm server.crt", "server.crt: No such file or directory"},
};

class TlsBadFilesTest : public TlsE2ETest, public ::testing::WithParamInterface<BadFilesCase> {};

TEST_P(TlsBadFilesTest, KeepTheTlsPortShutAndTheRawPortOpen) {
  MakeCertificates();
  Shell(GetParam().Spoil);
  StartWithTls();
  EXPECT_TRUE(WaitForError(GetParam().Words)) << Errors();
  EXPECT_FALSE(PortListening(TlsPort));
  TLoopbackPeer Raw(Port);
  ASSERT_TRUE(Raw.IsOpen());
  ExpectRawClientServed(Raw, 'r');
  StopProgram();
}

INSTANTIATE_TEST_SUITE_P(Files, TlsBadFilesTest, ::testing::ValuesIn(kBadFiles),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// The first setup: --make-cert, then the port on the default names, and a
// client that trusts exactly that certificate.
TEST_F(TlsE2ETest, MakeCertGivesAPairThatAClientTrustsAsItIs) {
  const std::string Folder = Temp.File("made");
  ASSERT_EQ(::mkdir(Folder.c_str(), 0755), 0);
  TProgram Maker(Temp.Path());
  Maker.SetArguments({"--make-cert", "--folder", QString::fromStdString(Folder)});
  ASSERT_TRUE(Maker.Start());
  ASSERT_TRUE(Maker.WaitForExit(30000));
  EXPECT_EQ(Maker.ExitCode(), 0);
  const std::string Printed = Maker.Output();
  TClientProcess Fingerprint(Folder, "openssl", {"x509", "-in", "quillan.crt", "-noout", "-fingerprint", "-sha256"});
  ASSERT_TRUE(Fingerprint.Finished());
  const std::string Expected = Fingerprint.Seen.substr(Fingerprint.Seen.find('=') + 1, 95);
  EXPECT_TRUE(Contains(Printed, "SHA-256 fingerprint: " + Expected + "\n")) << Printed << Fingerprint.Seen;
  // And what to do next: the port, in the settings file of that folder.
  EXPECT_TRUE(Contains(Printed, "Next: add TLSPort=<port> (for example TLSPort=2324) under [General] in " + Folder +
                                    "/quillan.ini"))
      << Printed;
  struct stat Key {};
  ASSERT_EQ(::stat((Folder + "/quillan.key").c_str(), &Key), 0);
  EXPECT_EQ(Key.st_mode & 0777, 0600u);

  // A second run leaves the pair as it is.
  const std::string Certificate = ReadWholeFile(Folder + "/quillan.crt");
  TProgram Again(Temp.Path());
  Again.SetArguments({"--make-cert", "--folder", QString::fromStdString(Folder)});
  ASSERT_TRUE(Again.Start());
  ASSERT_TRUE(Again.WaitForExit(30000));
  EXPECT_EQ(Again.ExitCode(), 1);
  EXPECT_TRUE(Contains(Again.Output(), "quillan.crt exists already: not overwritten"));
  EXPECT_EQ(ReadWholeFile(Folder + "/quillan.crt"), Certificate);

  // The program's own folder holds the pair under the default names.
  for (const char* Name : {"quillan.crt", "quillan.key"})
    ASSERT_NO_THROW(std::filesystem::copy_file(Folder + "/" + Name, Temp.File(Name)));
  WriteSettings({{"TLSPort", std::to_string(TlsPort)}});
  StartProgram();
  ASSERT_TRUE(TlsListening());
  WriteWholeFile(Temp.File("up.bin"), "over TLS");
  for (const char* Host : {"localhost", "127.0.0.1"}) {
    auto Client = PythonClient({"--ca", "quillan.crt", "--host", Host, "--send", "up.bin"});
    ASSERT_TRUE(Client->WaitFor("SENT 8")) << Host << ": " << Client->Seen;
    EXPECT_EQ(Device->ReadExactly(8, 10000), "over TLS");
  }
  StopProgram();
}

// socat as a second real client beside Python's: both get the device's bytes,
// and socat's reach the device.
TEST_F(TlsE2ETest, SocatIsASecondClient) {
  MakeCertificates();
  StartWithTls({{"TLSClientCA", "ca.crt"}});
  ASSERT_TRUE(TlsListening()) << Errors();
  auto Python = PythonClient({"--ca", "ca.crt", "--cert", "alice.crt", "--key", "alice.key", "--expect", "5",
                              "--out", "python.bin"});
  ASSERT_TRUE(Python->WaitFor("CONNECTED")) << Python->Seen;
  TClientProcess Socat(Temp.Path(), "socat",
                       {"-", QString("OPENSSL:127.0.0.1:%1,cafile=ca.crt,cert=alice.crt,key=alice.key,"
                                     "commonname=localhost")
                                 .arg(TlsPort)});
  Socat.Write("from socat");
  ASSERT_EQ(Device->ReadExactly(10, 15000), "from socat") << Socat.Seen << Errors();
  ASSERT_TRUE(Device->WriteAll("hello"));
  ASSERT_TRUE(Socat.WaitFor("hello")) << Socat.Seen;
  ASSERT_TRUE(Python->WaitFor("RECEIVED 5")) << Python->Seen;
  EXPECT_EQ(ReadWholeFile(Temp.File("python.bin")), "hello");
  StopProgram();
}

// SIGHUP reads the certificate again: new connections get the new one, the
// session that was open goes on.
TEST_F(TlsE2ETest, HangUpPutsANewCertificateInForceForNewConnections) {
  MakeCertificates();
  StartWithTls();
  ASSERT_TRUE(TlsListening()) << Errors();
  auto Before = PythonClient({"--ca", "ca.crt", "--expect", "4", "--out", "before.bin"});
  ASSERT_TRUE(Before->WaitFor("CONNECTED TLSv1.3 localhost")) << Before->Seen;

  Shell("openssl req -new -key server.key -subj '/CN=renewed' -out renewed.csr\n"
        "printf 'subjectAltName=DNS:localhost\\n' > renewed.ext\n"
        "openssl x509 -req -in renewed.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 30 "
        "  -extfile renewed.ext -out server.crt 2>/dev/null\n");
  ASSERT_EQ(::kill(static_cast<pid_t>(Program->Pid()), SIGHUP), 0);
  EXPECT_TRUE(WaitForError("TLS files read again: CN=renewed")) << Errors();

  auto After = PythonClient({"--ca", "ca.crt"});
  ASSERT_TRUE(After->WaitFor("CONNECTED TLSv1.3 renewed")) << After->Seen << Errors();
  ASSERT_TRUE(Device->WriteAll("same"));
  ASSERT_TRUE(Before->WaitFor("RECEIVED 4")) << Before->Seen;
  EXPECT_EQ(ReadWholeFile(Temp.File("before.bin")), "same");
  StopProgram();
}

}  // namespace
