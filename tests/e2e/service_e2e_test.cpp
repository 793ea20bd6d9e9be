// The real program as a service runs it: its command line, the lines it
// writes on standard error for the journal, the service manager's
// notifications, a folder per device, a listen address, and the start-up and
// shutdown faults it must survive and report.

#include <QDir>
#include <QProcess>

#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "tests/e2e/e2e_fixture.h"

#include <ostream>

namespace {

// Runs the program with Arguments until it ends; its exit code, standard
// output and standard error.
struct TRun {
  int Code = -1;
  std::string Out;
  std::string Err;
};

TRun RunToEnd(const std::string& Executable, const QStringList& Arguments) {
  QProcess Process;
  QProcessEnvironment Env = QProcessEnvironment::systemEnvironment();
  Env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
  Process.setProcessEnvironment(Env);
  Process.start(QString::fromStdString(Executable), Arguments);
  TRun Run;
  if (!Process.waitForFinished(15000)) {
    Process.kill();
    Process.waitForFinished(5000);
    return Run;
  }
  Run.Code = Process.exitStatus() == QProcess::NormalExit ? Process.exitCode() : -1;
  Run.Out = Process.readAllStandardOutput().toStdString();
  Run.Err = Process.readAllStandardError().toStdString();
  return Run;
}

// Whether a TCP connection to Address:Port is accepted.
bool Connects(const char* Address, uint16_t Port) {
  const int Fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (Fd < 0) return false;
  sockaddr_in To{};
  To.sin_family = AF_INET;
  To.sin_port = htons(Port);
  ::inet_pton(AF_INET, Address, &To.sin_addr);
  const bool Ok = ::connect(Fd, reinterpret_cast<const sockaddr*>(&To), sizeof To) == 0;
  ::close(Fd);
  return Ok;
}

// ------------------------------------------------------------ command line

struct ArgumentCase {
  const char* Name;
  std::vector<const char*> Arguments;
  int Code;
  const char* OnStdout;  // nullptr: standard output stays empty
  const char* OnStderr;  // nullptr: standard error stays empty
};

void PrintTo(const ArgumentCase& Case, std::ostream* Out) { *Out << Case.Name; }

const ArgumentCase kArgumentCases[] = {
    {"Help", {"--help"}, 0, "Usage: quillan [--folder DIR]", nullptr},
    {"ShortHelp", {"-h"}, 0, "quillan.ban", nullptr},
    {"Version", {"--version"}, 0, "Quillan 1.4e\n", nullptr},
    {"HelpWinsOverAnError", {"--bogus", "--help"}, 0, "--folder DIR", nullptr},
    {"UnknownOption", {"--bogus"}, 2, nullptr, "quillan: unknown option --bogus\n\nUsage:"},
    {"StrayArgument", {"extra"}, 2, nullptr, "unexpected argument extra"},
    {"FolderWithoutValue", {"--folder"}, 2, nullptr, "option --folder needs a folder"},
    {"FolderTwice", {"--folder", "/tmp", "--folder=/tmp"}, 2, nullptr, "option --folder given twice"},
    {"MissingFolder", {"--folder", "/no/such/folder"}, 2, nullptr, "/no/such/folder: No such file or directory"},
    {"FolderThatIsAFile", {"--folder", "/etc/hostname"}, 2, nullptr, "/etc/hostname: not a folder"},
};

class ArgumentE2ETest : public E2ETest, public ::testing::WithParamInterface<ArgumentCase> {};

// Printing needs neither the lock nor a window: an instance runs in the same
// folder meanwhile (a second instance would end silently).
TEST_P(ArgumentE2ETest, PrintsAndEndsWithItsCodeWithoutTakingTheLock) {
  WriteSettings({});
  StartProgram();
  QStringList Arguments;
  for (const char* Argument : GetParam().Arguments) Arguments << QString::fromUtf8(Argument);
  const TRun Run = RunToEnd(Program->Path(), Arguments);
  EXPECT_EQ(Run.Code, GetParam().Code);
  if (GetParam().OnStdout) EXPECT_TRUE(Contains(Run.Out, GetParam().OnStdout)) << Run.Out;
  else EXPECT_EQ(Run.Out, "");
  if (GetParam().OnStderr) EXPECT_TRUE(Contains(Run.Err, GetParam().OnStderr)) << Run.Err;
  else EXPECT_EQ(Run.Err, "");
  EXPECT_TRUE(Program->Running());
  StopProgram();
}

INSTANTIATE_TEST_SUITE_P(Arguments, ArgumentE2ETest, ::testing::ValuesIn(kArgumentCases),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// ------------------------------------------------------------ a folder each

// Two bridges from one executable, each with its own folder, settings,
// device and port, at the same time.
TEST(FolderE2ETest, TwoFoldersRunTwoBridgesAtOnce) {
  TTempDir Home;
  struct TBridge {
    TTempDir Folder;
    TPtyPair Device;
    uint16_t Port = UnusedLoopbackPort();
    std::unique_ptr<TProgram> Program;
  };
  TBridge Bridges[2];
  for (TBridge& B : Bridges) {
    ASSERT_TRUE(B.Device.Ok());
    WriteWholeFile(B.Folder.File("quillan.ini"),
                   "[General]\nConnect=1\nTDMA=0\nBaudrate=12\nDelay=10\nPort=" + std::to_string(B.Port) +
                       "\n[Ports]\nCOM1=" + B.Device.SlavePath() + "\n");
    B.Program = std::make_unique<TProgram>(Home.Path());
    B.Program->SetArguments({QStringLiteral("--folder"), QString::fromStdString(B.Folder.Path())});
  }
  for (TBridge& B : Bridges) {
    ASSERT_TRUE(B.Program->Start());
    ASSERT_TRUE(WaitUntil([&] { return PortListening(B.Port) || !B.Program->Running(); }, 15000));
    ASSERT_TRUE(B.Program->Running()) << B.Program->Output();
    EXPECT_TRUE(B.Program->HoldsLock());
  }
  for (size_t I = 0; I < 2; ++I) {
    TLoopbackPeer Client(Bridges[I].Port);
    ASSERT_TRUE(Client.IsOpen());
    const std::string Word = "device " + std::to_string(I);
    ASSERT_TRUE(Client.Send(Word));
    EXPECT_EQ(Bridges[I].Device.ReadExactly(Word.size()), Word);
    ASSERT_TRUE(Bridges[I].Device.WriteAll("answer " + Word));
    ASSERT_TRUE(Client.ReadAtLeast(Word.size() + 7, 5000));
    EXPECT_EQ(Client.Received(), "answer " + Word);
  }
  // A second start on a folder already served ends at once with 0.
  TProgram Second(Home.Path());
  Second.SetArguments({QStringLiteral("--folder"), QString::fromStdString(Bridges[0].Folder.Path())});
  ASSERT_TRUE(Second.Start());
  ASSERT_TRUE(Second.WaitForExit(15000));
  EXPECT_EQ(Second.ExitCode(), 0);
  for (TBridge& B : Bridges) {
    ASSERT_TRUE(B.Program->Terminate(15000));
    EXPECT_EQ(B.Program->ExitCode(), 0);
    // Each saved its settings in its own folder.
    EXPECT_EQ(TIniFile(B.Folder.File("quillan.ini")).ReadString("General", "Port", ""), std::to_string(B.Port));
  }
  EXPECT_FALSE(QFile::exists(QString::fromStdString(Home.File("quillan.ini"))));
}

// ------------------------------------------------------------ journal lines

TEST_F(E2ETest, RecordsReachStandardErrorWithTheirPriority) {
  WriteSettings({});
  StartProgram();
  std::string Own;  // the client's own address and port
  {
    TLoopbackPeer Client(Port);
    ASSERT_TRUE(Client.IsOpen());
    Own = "127.0.0.1:" + std::to_string(Client.LocalPort());
    ASSERT_TRUE(Client.Send("x"));
    ASSERT_EQ(Device->ReadExactly(1), "x");
  }
  // The device goes away.
  std::string Err;
  Device->CloseMaster();
  EXPECT_TRUE(WaitForOutput(*Program, Err, "<4>COM1 lost"));
  StopProgram();
  Err += Program->Output();
  // With no log file chosen and no log box ticked, every line is there,
  // without a time of its own: the client by its own port, the device by
  // its path and line settings.
  const std::string Lines[] = {
      "<6>COM port opened: COM1 = " + DeviceLink() + " -> " + Device->SlavePath() + "\n",
      "<6>Session started: port " + std::to_string(Port) + ", COM1 = " + DeviceLink() + " at 115200 8N1\n",
      "<6>Client connected " + Own + "\n",
      "<6>Client disconnected " + Own + "\n",
      "<4>COM1 lost",
      "<6>Session stopped\n"};
  for (const std::string& Line : Lines) EXPECT_TRUE(Contains(Err, Line)) << Line << "\n" << Err;
  // Nothing from Qt about a notification area the offscreen platform lacks.
  EXPECT_FALSE(Contains(Err, "systemTrayWindowChanged")) << Err;
}

// A service maps nothing only a window needs: neither the window's module
// nor the widget, GUI and graphics libraries that come with it.
TEST_F(E2ETest, AServiceMapsNoWindowLibrary) {
  WriteSettings({});
  StartProgram();
  TLoopbackPeer Client(Port);
  ASSERT_TRUE(Client.Send("x"));
  ASSERT_EQ(Device->ReadExactly(1), "x");
  const std::string Maps = ReadWholeFile("/proc/" + std::to_string(Program->Pid()) + "/maps");
  ASSERT_TRUE(Contains(Maps, "libQt6Core")) << Maps;
  for (const char* Library : {"quillan-window.so", "libQt6Widgets", "libQt6Gui", "libQt6DBus", "libX11", "libxcb", "libGL",
                              "libfreetype", "libfontconfig"})
    EXPECT_FALSE(Contains(Maps, Library)) << Library;
  StopProgram();
}

TEST_F(E2ETest, ADeviceThatCannotBeOpenedIsAnErrorLineWithItsReason) {
  WriteSettings({});
  ::unlink(DeviceLink().c_str());
  StartProgram();
  std::string Err;
  EXPECT_TRUE(WaitForOutput(*Program, Err,
                            "<3>Can't open COM1 - Cannot open " + DeviceLink() + ": No such file or directory"))
      << Err;
  StopProgram();
}

// ------------------------------------------------------------ notifications

// The service manager's side: a datagram socket whose messages are collected.
class TNotifySocket {
public:
  explicit TNotifySocket(const std::string& Path) : FPath(Path) {
    Fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un Address{};
    Address.sun_family = AF_UNIX;
    Path.copy(Address.sun_path, sizeof Address.sun_path - 1);
    Bound = Fd >= 0 && ::bind(Fd, reinterpret_cast<const sockaddr*>(&Address), sizeof Address) == 0;
  }
  ~TNotifySocket() {
    if (Fd >= 0) ::close(Fd);
  }
  bool Ok() const { return Bound; }
  const std::string& Path() const { return FPath; }
  // Every message so far, each on its own line.
  const std::vector<std::string>& Messages() {
    char Buffer[4096];
    ssize_t Got;
    while ((Got = ::recv(Fd, Buffer, sizeof Buffer, 0)) > 0) Messages_.emplace_back(Buffer, size_t(Got));
    return Messages_;
  }
  bool Received(const std::string& Message) {
    for (const std::string& M : Messages())
      if (M == Message) return true;
    return false;
  }
  int Count(const std::string& Message) {
    int N = 0;
    for (const std::string& M : Messages()) N += M == Message;
    return N;
  }

private:
  std::string FPath;
  int Fd = -1;
  bool Bound = false;
  std::vector<std::string> Messages_;
};

TEST_F(E2ETest, ServiceManagerHearsReadyStatusWatchdogAndStopping) {
  TNotifySocket Manager(Temp.File("notify"));
  ASSERT_TRUE(Manager.Ok());
  WriteSettings({});
  Program = std::make_unique<TProgram>(Temp.Path());
  Program->SetEnvironment(QStringLiteral("NOTIFY_SOCKET"), QString::fromStdString(Manager.Path()));
  Program->SetEnvironment(QStringLiteral("WATCHDOG_USEC"), QStringLiteral("400000"));
  ASSERT_TRUE(Program->Start());
  ASSERT_TRUE(WaitUntil([&] { return Manager.Received("READY=1"); }, 15000)) << Program->Output();
  EXPECT_TRUE(PortListening(Port));
  EXPECT_TRUE(WaitUntil([&] { return Manager.Received("STATUS=Server running, 0 clients, COM1 open"); }, 5000));
  {
    TLoopbackPeer Client(Port);
    ASSERT_TRUE(Client.IsOpen());
    EXPECT_TRUE(WaitUntil([&] { return Manager.Received("STATUS=Server running, 1 client, COM1 open"); }, 5000));
    TLoopbackPeer Other(Port);
    EXPECT_TRUE(WaitUntil([&] { return Manager.Received("STATUS=Server running, 2 clients, COM1 open"); }, 5000));
  }
  // Pings every 200 ms, from the event loop.
  EXPECT_TRUE(WaitUntil([&] { return Manager.Count("WATCHDOG=1") >= 3; }, 5000));
  EXPECT_EQ(Manager.Count("READY=1"), 1);
  StopProgram();
  EXPECT_TRUE(Manager.Received("STOPPING=1"));
}

// Without a session to wait for, the program is ready once started; run by
// hand without a display, it says why it does nothing and what to do.
TEST_F(E2ETest, ReadyWithoutConnectOnceStarted) {
  TNotifySocket Manager(Temp.File("notify"));
  ASSERT_TRUE(Manager.Ok());
  WriteSettings({{"Connect", "0"}});
  Program = std::make_unique<TProgram>(Temp.Path());
  Program->SetEnvironment(QStringLiteral("NOTIFY_SOCKET"), QString::fromStdString(Manager.Path()));
  ASSERT_TRUE(Program->Start());
  ASSERT_TRUE(WaitUntil([&] { return Manager.Received("READY=1"); }, 15000)) << Program->Output();
  EXPECT_TRUE(Manager.Received("STATUS=Idle, 0 clients, COM1 closed"));
  EXPECT_EQ(Manager.Count("WATCHDOG=1"), 0);
  std::string Err;
  EXPECT_TRUE(WaitForOutput(*Program, Err,
                            "<4>No display and Connect=0 in " + Temp.File("quillan.ini") +
                                ": no window and no session. Set Connect=1 under [General] to serve without a "
                                "window (the service does), or start the program on a desktop\n"))
      << Err;
  StopProgram();
}

// ------------------------------------------------------------ listen address

TEST_F(E2ETest, BindListensOnTheOneAddressOnly) {
  WriteSettings({{"Bind", "127.0.0.2"}});
  Program = std::make_unique<TProgram>(Temp.Path());
  ASSERT_TRUE(Program->Start());
  ASSERT_TRUE(WaitUntil([&] { return Connects("127.0.0.2", Port) || !Program->Running(); }, 15000));
  EXPECT_FALSE(Connects("127.0.0.1", Port));
  StopProgram();
  // Read only: the save keeps the key as written.
  EXPECT_EQ(Setting("Bind"), "127.0.0.2");
}

TEST_F(E2ETest, BindToAnAddressOfAnotherMachineFailsLikeAnyListen) {
  WriteSettings({{"Bind", "192.0.2.1"}});
  Program = std::make_unique<TProgram>(Temp.Path());
  ASSERT_TRUE(Program->Start());
  ASSERT_TRUE(Program->WaitUntilReady());
  std::string Err;
  EXPECT_TRUE(WaitForOutput(*Program, Err, "<3>Socket Error 10049 - Can't assign requested address")) << Err;
  EXPECT_FALSE(PortListening(Port));
  StopProgram();
}

// ------------------------------------------------------------ faults

TEST_F(E2ETest, BrokenPipeSignalDoesNotEndTheProgram) {
  WriteSettings({});
  StartProgram();
  ASSERT_EQ(::kill(pid_t(Program->Pid()), SIGPIPE), 0);
  TLoopbackPeer Client(Port);
  ASSERT_TRUE(Client.IsOpen());
  ASSERT_TRUE(Client.Send("still here"));
  EXPECT_EQ(Device->ReadExactly(10), "still here");
  StopProgram();
  EXPECT_EQ(Setting("Connect"), "1");
}

// A record reaches the log file while the session runs (someone follows it
// with tail -f), not only when a 128-byte block fills or the session stops:
// a connect record of some 50 bytes is in the file within a moment, and the
// disconnect after it too.
TEST_F(E2ETest, LogRecordsReachTheFileWhileTheSessionRuns) {
  const std::string Log = Temp.File("activity.txt");
  WriteSettings({{"File", Log}, {"LogCC", "1"}});
  StartProgram();
  {
    TLoopbackPeer Client(Port);
    ASSERT_TRUE(Client.IsOpen());
    EXPECT_TRUE(WaitUntil([&] { return Contains(ReadWholeFile(Log), "Client connected 127.0.0.1:"); }, 5000))
        << ReadWholeFile(Log);
  }
  EXPECT_TRUE(WaitUntil([&] { return Contains(ReadWholeFile(Log), "Client disconnected 127.0.0.1:"); }, 5000))
      << ReadWholeFile(Log);
  StopProgram();
}

// The log is a FIFO whose reader goes away during the session: the writes
// fail (EPIPE), and the bridge goes on. The journal hears once that writing
// fails, and at the stop how much was lost.
TEST_F(E2ETest, LogFifoWhoseReaderLeavesIsIgnored) {
  const std::string Fifo = Temp.File("log.fifo");
  ASSERT_EQ(::mkfifo(Fifo.c_str(), 0600), 0);
  const int Reader = ::open(Fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(Reader, 0);
  WriteSettings({{"File", Fifo}, {"LogCC", "1"}, {"LogTX", "1"}});
  StartProgram();
  ::close(Reader);
  TLoopbackPeer Client(Port);
  ASSERT_TRUE(Client.IsOpen());
  const std::string Bytes(4096, 'p');
  ASSERT_TRUE(Client.Send(Bytes));
  EXPECT_EQ(Device->ReadExactly(Bytes.size()), Bytes);
  ASSERT_TRUE(Client.Send("more"));
  EXPECT_EQ(Device->ReadExactly(4), "more");
  StopProgram();
  const std::string Output = Program->Output();
  const std::string Failing = "<4>Cannot write to " + Fifo + ": Broken pipe;";
  EXPECT_TRUE(Contains(Output, Failing)) << Output;
  EXPECT_EQ(Output.find(Failing), Output.rfind(Failing)) << Output;
  EXPECT_TRUE(Contains(Output, "<4>Closed " + Fifo + " while writing to it failed; ")) << Output;
}

// A log FIFO without a reader cannot be opened; the session runs without it.
TEST_F(E2ETest, LogFileThatCannotBeOpenedIsReported) {
  const std::string Fifo = Temp.File("log.fifo");
  ASSERT_EQ(::mkfifo(Fifo.c_str(), 0600), 0);
  WriteSettings({{"File", Fifo}, {"LogCC", "1"}});
  StartProgram();
  TLoopbackPeer Client(Port);
  ASSERT_TRUE(Client.IsOpen());
  ASSERT_TRUE(Client.Send("served"));
  EXPECT_EQ(Device->ReadExactly(6), "served");
  StopProgram();
  EXPECT_TRUE(Contains(Program->Output(), "<4>Cannot open the log file " + Fifo + ": No such device or address"))
      << Program->Output();
}

// Files of the program's folder that are no regular files must not hold up
// the start; the ban list's fault is said.
struct FolderFaultCase {
  const char* Name;
  const char* File;
  enum { Fifo, Folder, Loop } Kind;
  const char* Reported;  // nullptr: nothing on standard error about it
};

void PrintTo(const FolderFaultCase& Case, std::ostream* Out) { *Out << Case.Name; }

const FolderFaultCase kFolderFaults[] = {
    {"SettingsFifo", "quillan.ini", FolderFaultCase::Fifo, nullptr},
    {"VipFifo", "quillan.vip", FolderFaultCase::Fifo, nullptr},
    {"BanFifo", "quillan.ban", FolderFaultCase::Fifo, "<3>Cannot read the ban list @: not a regular file; no address is banned"},
    {"BanFolder", "quillan.ban", FolderFaultCase::Folder, "<3>Cannot read the ban list @: Is a directory; no address is banned"},
    {"BanLoop", "quillan.ban", FolderFaultCase::Loop, "<3>Cannot read the ban list @: Too many levels of symbolic links"},
};

class FolderFaultE2ETest : public E2ETest, public ::testing::WithParamInterface<FolderFaultCase> {};

TEST_P(FolderFaultE2ETest, StartsWithoutWaitingAndReportsTheBanList) {
  const FolderFaultCase& Case = GetParam();
  const std::string Path = Temp.File(Case.File);
  // Settings as a FIFO: defaults, so no session; the other cases serve.
  if (std::string(Case.File) != "quillan.ini") WriteSettings({});
  switch (Case.Kind) {
    case FolderFaultCase::Fifo: ASSERT_EQ(::mkfifo(Path.c_str(), 0600), 0); break;
    case FolderFaultCase::Folder: ASSERT_TRUE(QDir().mkpath(QString::fromStdString(Path))); break;
    case FolderFaultCase::Loop: ASSERT_EQ(::symlink(Path.c_str(), Path.c_str()), 0); break;
  }
  Program = std::make_unique<TProgram>(Temp.Path());
  ASSERT_TRUE(Program->Start());
  ASSERT_TRUE(Program->WaitUntilReady());
  if (std::string(Case.File) != "quillan.ini") {
    ASSERT_TRUE(WaitUntil([&] { return PortListening(Port); }, 15000));
    TLoopbackPeer Client(Port);
    ASSERT_TRUE(Client.IsOpen());
    ASSERT_TRUE(Client.Send("served"));
    EXPECT_EQ(Device->ReadExactly(6), "served");
  }
  StopProgram();
  const std::string Err = Program->Output();
  if (Case.Reported) {
    std::string Line = Case.Reported;
    Line.replace(Line.find('@'), 1, Path);
    EXPECT_TRUE(Contains(Err, Line)) << Err;
  } else {
    // The settings' defaults start no session without a display, and the
    // program says where to set Connect=1; that line names the file and
    // reports no fault of it.
    std::string Faults;
    std::istringstream Lines(Err);
    for (std::string Line; std::getline(Lines, Line);)
      if (!Contains(Line, "No display and Connect=0")) Faults += Line + "\n";
    EXPECT_FALSE(Contains(Faults, Case.File)) << Err;
  }
}

INSTANTIATE_TEST_SUITE_P(Files, FolderFaultE2ETest, ::testing::ValuesIn(kFolderFaults),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// The folder cannot take the new settings file (here a folder stands in its
// place): the program still ends with 0 and says why nothing was saved.
TEST_F(E2ETest, FailedSaveAtExitIsAnErrorLine) {
  ASSERT_TRUE(QDir().mkpath(QString::fromStdString(Temp.File("quillan.ini"))));
  Program = std::make_unique<TProgram>(Temp.Path());
  ASSERT_TRUE(Program->Start());
  ASSERT_TRUE(Program->WaitUntilReady());
  StopProgram();
  EXPECT_TRUE(Contains(Program->Output(), "<3>Settings not saved: Cannot write " + Temp.File("quillan.ini") + ": "))
      << Program->Output();
}

// Killed without its closing steps, the program leaves nothing on the
// pseudo-terminal that would keep its next start out.
TEST_F(E2ETest, NextStartAfterAKillOpensThePseudoTerminalAgain) {
  WriteSettings({});
  StartProgram();
  {
    TLoopbackPeer Client(Port);
    ASSERT_TRUE(Client.IsOpen());
    ASSERT_TRUE(Client.Send("one"));
    ASSERT_EQ(Device->ReadExactly(3), "one");
  }
  ASSERT_EQ(::kill(pid_t(Program->Pid()), SIGKILL), 0);
  ASSERT_TRUE(Program->WaitForExit(10000));
  StartProgram();
  TLoopbackPeer Client(Port);
  ASSERT_TRUE(Client.IsOpen());
  ASSERT_TRUE(Client.Send("two"));
  EXPECT_EQ(Device->ReadExactly(3, 10000), "two");
  StopProgram();
}

}  // namespace
