// The real program reaching further: connections it dials itself (Dial=),
// chunks that end at a delimiter (Delimiter=, DelimiterWait=) and clients
// that only listen (ListenPort=), each with a pseudo-terminal as device and
// loopback peers; and bad values of the three, said in words while the rest
// runs.

#include <QElapsedTimer>

#include <csignal>
#include <string>
#include <vector>

#include "tests/e2e/e2e_fixture.h"
#include "tests/support/httpclient.h"

namespace {

size_t Count(const std::string& Text, const std::string& Part) {
  size_t Found = 0;
  for (size_t At = Text.find(Part); At != std::string::npos; At = Text.find(Part, At + 1)) ++Found;
  return Found;
}

class ReachE2ETest : public E2ETest {
protected:
  uint16_t MetricsPort = UnusedLoopbackPort();
  std::string Seen;

  void Start(std::map<std::string, std::string> General) {
    General.emplace("Metrics", "127.0.0.1:" + std::to_string(MetricsPort));
    WriteSettings(General);
    StartProgram();
    ASSERT_TRUE(WaitUntil([&] { return PortListening(MetricsPort); }, 10000)) << Program->Output();
  }
  long long Sample(const std::string& Name) { return SampleValue(HttpGet(MetricsPort, "/metrics").Body, Name); }
  bool SampleReads(const std::string& Name, long long Value, int TimeoutMs = 10000) {
    return WaitUntil([&] { return Sample(Name) == Value; }, TimeoutMs);
  }
  // Everything the program has written so far.
  const std::string& Output() {
    Seen += Program->Output();
    return Seen;
  }
  bool OutputHas(const std::string& Part, int TimeoutMs = 10000) {
    return WaitUntil([&] { return Output().find(Part) != std::string::npos; }, TimeoutMs);
  }
  // Device bytes in, the same bytes out at Peer.
  void DeviceReaches(TLoopbackPeer& Peer, const std::string& Bytes) {
    ASSERT_TRUE(Device->WriteAll(Bytes));
    ASSERT_TRUE(Peer.ReadAtLeast(Bytes.size(), 10000)) << Peer.Received() << Output();
    EXPECT_EQ(Peer.Received(), Bytes);
    Peer.ClearReceived();
  }
  // Peer's bytes, the same bytes at the device.
  void ReachesDevice(TLoopbackPeer& Peer, const std::string& Bytes) {
    ASSERT_TRUE(Peer.Send(Bytes));
    EXPECT_EQ(Device->ReadExactly(Bytes.size(), 10000), Bytes) << Output();
  }
};

// --- Dial= ------------------------------------------------------------------

// A server that the program dials gets the device's chunks and its bytes
// reach the device; it closes, refuses for 3 s and listens again: the program
// is back within the growing wait, the refusal said once, and what the
// server sent before it closed reached the device.
TEST_F(ReachE2ETest, DialledServerIsServedAndDialledAgainAfterItWasAway) {
  auto Listener = std::make_unique<TLoopbackListener>();
  const uint16_t DialPort = Listener->Port();
  const std::string Target = "127.0.0.1:" + std::to_string(DialPort);
  Start({{"Dial", Target}});
  auto Peer = Listener->Accept(15000);
  ASSERT_TRUE(Peer) << Output();
  ASSERT_NO_FATAL_FAILURE(DeviceReaches(*Peer, "$GPGGA,dialled\r\n"));
  ASSERT_NO_FATAL_FAILURE(ReachesDevice(*Peer, "AT+PING\r"));
  EXPECT_TRUE(SampleReads("quillan_dials_connected", 1));
  EXPECT_TRUE(SampleReads("quillan_clients_connected{role=\"client\"}", 1));

  // Its last words before it goes are accepted and must reach the device.
  ASSERT_TRUE(Peer->Send("LAST WORDS"));
  Peer->Close();
  Listener.reset();
  EXPECT_EQ(Device->ReadExactly(10, 10000), "LAST WORDS");
  ASSERT_TRUE(SampleReads("quillan_dials_connected", 0));
  QElapsedTimer Away;
  Away.start();
  ASSERT_TRUE(OutputHas("Dial " + Target + " failed - Connection refused (10061)")) << Output();
  // Refusing for 3 s, while the program keeps trying.
  ASSERT_TRUE(WaitUntil([&] { return Away.elapsed() >= 3000; }, 4000));
  EXPECT_GE(Sample("quillan_dial_attempts_total"), 2);
  Listener = std::make_unique<TLoopbackListener>(DialPort);
  ASSERT_TRUE(Listener->IsOpen());
  // Attempts 1, 2 and 4 s apart (a fifth either way): the one after 3 s of
  // refusal comes at the latest 8.4 s after the close.
  Peer = Listener->Accept(12000);
  ASSERT_TRUE(Peer) << Output();
  ASSERT_NO_FATAL_FAILURE(DeviceReaches(*Peer, "$GPGGA,back\r\n"));
  EXPECT_EQ(Count(Output(), "Dial " + Target + " failed"), 1u) << Output();
  StopProgram();
  EXPECT_NE(Peer->WaitForEnd(5000), TLoopbackPeer::TEnd::Open);
}

// Under "Strictly 1" a dialled connection waits its turn behind a client
// that came first, and is served once that client has gone.
TEST_F(ReachE2ETest, UnderStrictlyOneADialledConnectionWaitsItsTurn) {
  const uint16_t DialPort = UnusedLoopbackPort();
  Start({{"Dial", "127.0.0.1:" + std::to_string(DialPort)}, {"TDMA", "1"}});
  TLoopbackPeer First(Port);
  ASSERT_TRUE(First.IsOpen());
  ASSERT_TRUE(SampleReads("quillan_clients_connected{role=\"client\"}", 1));
  TLoopbackListener Listener(DialPort);
  auto Dialled = Listener.Accept(15000);
  ASSERT_TRUE(Dialled) << Output();
  ASSERT_TRUE(SampleReads("quillan_clients_connected{role=\"client\"}", 2));

  // The dialled connection's bytes are refused while the first is served.
  ASSERT_TRUE(Dialled->Send("NOT YET"));
  ASSERT_TRUE(SampleReads("quillan_chunks_refused_total{reason=\"strictly_one\"}", 1)) << Output();
  ASSERT_NO_FATAL_FAILURE(ReachesDevice(First, "FIRST"));
  First.Close();
  ASSERT_TRUE(SampleReads("quillan_clients_connected{role=\"client\"}", 1));
  ASSERT_NO_FATAL_FAILURE(ReachesDevice(*Dialled, "NOW ME"));
  ASSERT_NO_FATAL_FAILURE(DeviceReaches(*Dialled, "OK\r\n"));
  StopProgram();
}

// A changed Dial= list is taken by a reload (SIGHUP): the target no longer
// named is left, the new one dialled.
TEST_F(ReachE2ETest, AReloadTakesAChangedDialList) {
  TLoopbackListener Old, New;
  Start({{"Dial", "127.0.0.1:" + std::to_string(Old.Port())}});
  auto OldPeer = Old.Accept(15000);
  ASSERT_TRUE(OldPeer) << Output();
  TIniFile Ini(Temp.File("quillan.ini"));
  Ini.WriteString("General", "Dial", "127.0.0.1:" + std::to_string(New.Port()));
  Ini.UpdateFile();
  ASSERT_EQ(::kill(static_cast<pid_t>(Program->Pid()), SIGHUP), 0);
  auto NewPeer = New.Accept(15000);
  ASSERT_TRUE(NewPeer) << Output();
  EXPECT_NE(OldPeer->WaitForEnd(5000), TLoopbackPeer::TEnd::Open);
  ASSERT_NO_FATAL_FAILURE(DeviceReaches(*NewPeer, "after the reload\n"));
  StopProgram();
}

// --- Delimiter= ---------------------------------------------------------------

// NMEA sentences from a device that pauses inside them, longer than "Min.
// Delay": with Delimiter=\r\n every chunk is one whole sentence.
TEST_F(ReachE2ETest, SentencesWithPausesInsideThemGoOutWhole) {
  Start({{"Delimiter", "\\r\\n"}, {"Delay", "10"}, {"Length", "4"}});
  TLoopbackPeer Client(Port);
  ASSERT_TRUE(SampleReads("quillan_clients_connected{role=\"client\"}", 1));
  const std::vector<std::string> Sentences = {
      "$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47\r\n",
      "$GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W*6A\r\n",
      "$GPGSV,2,1,08,01,40,083,46,02,17,308,41,12,07,344,39,14,22,228,45*75\r\n"};
  std::string All;
  for (const std::string& Sentence : Sentences) {
    // Three pieces with pauses of 50 ms between them, five times "Min. Delay".
    const size_t Third = Sentence.size() / 3;
    for (size_t At = 0; At < Sentence.size(); At += Third) {
      const long long Before = Sample("quillan_device_received_bytes_total");
      ASSERT_TRUE(Device->WriteAll(Sentence.substr(At, Third)));
      QElapsedTimer Pause;
      Pause.start();
      // No chunk may go while the sentence is unfinished.
      if (At + Third >= Sentence.size()) {
        // The sentence is whole: it goes at once.
        EXPECT_TRUE(SampleReads("quillan_device_received_bytes_total", Before + long(Sentence.size())));
        break;
      }
      ASSERT_TRUE(WaitUntil([&] { return Pause.elapsed() >= 50; }, 1000));
      EXPECT_EQ(Sample("quillan_device_received_bytes_total"), Before) << "a sentence was cut";
    }
    All += Sentence;
  }
  ASSERT_TRUE(Client.ReadAtLeast(All.size(), 10000));
  EXPECT_EQ(Client.Received(), All);
  EXPECT_EQ(Sample("quillan_device_received_chunks_total"), long(Sentences.size()));
  StopProgram();
}

// 100 kB without a delimiter still go out, in "Max. Length" pieces.
TEST_F(ReachE2ETest, WithoutADelimiterMaxLengthStillCuts) {
  Start({{"Delimiter", "\\r\\n"}, {"Length", "1"}});
  TLoopbackPeer Client(Port);
  ASSERT_TRUE(SampleReads("quillan_clients_connected{role=\"client\"}", 1));
  std::string Stream(100 * 1024, 'x');
  for (size_t I = 0; I < Stream.size(); ++I) Stream[I] = static_cast<char>('a' + I % 26);
  ASSERT_TRUE(Device->WriteAll(Stream, 20000));
  ASSERT_TRUE(Client.ReadAtLeast(Stream.size(), 20000)) << Client.Received().size();
  EXPECT_TRUE(Client.Received() == Stream);
  EXPECT_TRUE(SampleReads("quillan_device_received_chunks_total", 100));
  StopProgram();
}

// An unfinished line goes after DelimiterWait of quiet, not after "Min. Delay".
TEST_F(ReachE2ETest, AnUnfinishedLineGoesAfterDelimiterWait) {
  Start({{"Delimiter", "\\n"}, {"DelimiterWait", "400"}, {"Delay", "10"}});
  TLoopbackPeer Client(Port);
  ASSERT_TRUE(SampleReads("quillan_clients_connected{role=\"client\"}", 1));
  QElapsedTimer Since;
  Since.start();
  ASSERT_TRUE(Device->WriteAll("login: "));
  ASSERT_TRUE(Client.ReadAtLeast(7, 10000));
  EXPECT_GE(Since.elapsed(), 350) << "sent before DelimiterWait";
  EXPECT_EQ(Client.Received(), "login: ");
  StopProgram();
}

// --- ListenPort= --------------------------------------------------------------

// A listener hears every answer while another client holds "Strictly 1i"
// access, gets no access message, takes no part in who is served, and its
// own bytes never reach the device (said once, the connection stays).
TEST_F(ReachE2ETest, ListenerUnderStrictlyOneHearsEverythingAndNeverReachesTheDevice) {
  const uint16_t ListenPort = UnusedLoopbackPort();
  Start({{"ListenPort", std::to_string(ListenPort)}, {"TDMA", "2"}});
  ASSERT_TRUE(WaitUntil([&] { return PortListening(ListenPort); }, 10000)) << Output();
  // The listener comes first; the client after it is still the one served.
  TLoopbackPeer Listener(ListenPort);
  ASSERT_TRUE(SampleReads("quillan_clients_connected{role=\"listener\"}", 1));
  TLoopbackPeer Holder(Port);
  ASSERT_TRUE(SampleReads("quillan_clients_connected{role=\"client\"}", 1));
  ASSERT_NO_FATAL_FAILURE(ReachesDevice(Holder, "*IDN?\r"));
  ASSERT_TRUE(Device->WriteAll("QUILLAN DEVICE\r\n"));
  ASSERT_TRUE(Listener.ReadAtLeast(16, 10000));
  EXPECT_EQ(Listener.Received(), "QUILLAN DEVICE\r\n");
  ASSERT_TRUE(Holder.ReadAtLeast(16, 10000));
  EXPECT_EQ(Holder.Received(), "QUILLAN DEVICE\r\n") << "the client served was told it waits";
  Holder.ClearReceived();
  Listener.ClearReceived();

  // A second client waits (and is told so); the listener hears nothing of it.
  TLoopbackPeer Waiting(Port);
  ASSERT_TRUE(Waiting.ReadAtLeast(10, 10000));
  ASSERT_NO_FATAL_FAILURE(DeviceReaches(Listener, "MEAS 1.25\r\n"));

  // The listener's bytes: counted and said once, never at the device.
  ASSERT_TRUE(Listener.Send("*RST\r"));
  ASSERT_TRUE(Listener.Send("*RST\r"));
  ASSERT_TRUE(SampleReads("quillan_listener_dropped_bytes_total", 10)) << Output();
  ASSERT_NO_FATAL_FAILURE(ReachesDevice(Holder, "MEAS?\r"));
  EXPECT_EQ(Device->ReadAvailable(), "");
  ASSERT_TRUE(OutputHas("byte(s); a listener's bytes never reach the device"));
  EXPECT_EQ(Count(Output(), "a listener's bytes never reach the device"), 1u) << Output();
  ASSERT_NO_FATAL_FAILURE(DeviceReaches(Listener, "MEAS 1.26\r\n"));
  StopProgram();
}

// A listener from an address on the ban list hears nothing; another does.
TEST_F(ReachE2ETest, BannedListenerIsRefused) {
  const uint16_t ListenPort = UnusedLoopbackPort();
  WriteWholeFile(Temp.File("quillan.ban"), "127.0.0.5\r\n");
  Start({{"ListenPort", std::to_string(ListenPort)}});
  ASSERT_TRUE(WaitUntil([&] { return PortListening(ListenPort); }, 10000)) << Output();
  TLoopbackPeer Banned(ListenPort, "127.0.0.5");
  TLoopbackPeer Heard(ListenPort);
  ASSERT_TRUE(SampleReads("quillan_clients_connected{role=\"listener\"}", 2));
  ASSERT_NO_FATAL_FAILURE(DeviceReaches(Heard, "TEMP 21.5\r\n"));
  Banned.ReadAvailable();
  EXPECT_EQ(Banned.Received(), "");
  StopProgram();
}

// --- Bad values ---------------------------------------------------------------

// Dial= with garbage, a name that does not resolve and port 0, and a
// delimiter too long: each said in words; the good target is dialled and the
// bridge serves as without a delimiter.
TEST_F(ReachE2ETest, BadValuesAreSaidInWordsAndTheRestRuns) {
  TLoopbackListener Good;
  Start({{"Dial", "garbage no-such-host.invalid:7 127.0.0.1:0 127.0.0.1:" + std::to_string(Good.Port())},
         {"Delimiter", "\\r\\n\\r\\n\\r\\n\\r\\n\\r"},
         {"DelimiterWait", "soon"}});
  auto Peer = Good.Accept(15000);
  ASSERT_TRUE(Peer) << Output();
  EXPECT_TRUE(OutputHas("Dial entry \"garbage\" has no port"));
  EXPECT_TRUE(OutputHas("Dial entry \"127.0.0.1:0\" has port 0, which is no port to dial"));
  EXPECT_TRUE(OutputHas("Delimiter=\\r\\n\\r\\n\\r\\n\\r\\n\\r is not used: it is longer than 8 bytes"));
  EXPECT_TRUE(OutputHas("DelimiterWait=soon is no wait in milliseconds"));
  EXPECT_TRUE(OutputHas("Dial no-such-host.invalid:7 failed - the name does not resolve", 20000)) << Output();
  ASSERT_NO_FATAL_FAILURE(DeviceReaches(*Peer, "no delimiter in force"));
  StopProgram();
}

TEST_F(ReachE2ETest, ABadEscapeIsSaidInWords) {
  Start({{"Delimiter", "\\q"}});
  TLoopbackPeer Client(Port);
  EXPECT_TRUE(OutputHas("Delimiter=\\q is not used: \\q is no escape"));
  ASSERT_TRUE(SampleReads("quillan_clients_connected{role=\"client\"}", 1));
  ASSERT_NO_FATAL_FAILURE(DeviceReaches(Client, "served all the same"));
  StopProgram();
}

}  // namespace
