// The service's reload: the ban and VIP lists read again and put in force in
// place of the old ones (a list that cannot be read keeps both as they are),
// the client list showing them, a connected client refused from its next
// chunk on; an open log file closed and opened again by its name, so a
// rotated file keeps what came before and the new one starts with the next
// record. The session, the clients and the device stay as they are.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <ostream>

#include "tests/bridge/bridge_fixture.h"
#include "tests/support/files.h"

namespace {

using TLines = std::vector<std::string>;

enum class TKind { Missing, Text, Folder, Fifo };

struct TListFile {
  TKind Kind;
  const char* Text = "";
};

class ReloadTest : public TBridgeFixture {
protected:
  void Put(const std::string& Ext, const TListFile& File) {
    const std::string Path = Temp.File("quillan." + Ext);
    std::filesystem::remove_all(Path);
    switch (File.Kind) {
      case TKind::Missing: break;
      case TKind::Text: WriteWholeFile(Path, File.Text); break;
      case TKind::Folder: ASSERT_EQ(::mkdir(Path.c_str(), 0755), 0); break;
      case TKind::Fifo: ASSERT_EQ(::mkfifo(Path.c_str(), 0644), 0); break;
    }
  }
  bool Reload() {
    bool Taken = false;
    Dispatch([&] { Taken = Bridge.ReloadLists(); });
    return Taken;
  }
  // The service's reload, waited on until its read of the lists is done.
  void HangUp() {
    Dispatch([this] { Bridge.Reload(); });
    ASSERT_TRUE(WaitUntil([this] { return !Bridge.ListsReading(); }, 60000));
  }
};

// --- The lists ---

struct ListsCase {
  const char* Name;
  TListFile Ban, Vip;
  bool Taken;
  TLines BanAfter, VipAfter;
};

void PrintTo(const ListsCase& C, std::ostream* Out) { *Out << C.Name; }

// Before each: ban 127.0.0.5 and 127.0.0.6, VIP 127.0.0.6.
const TLines kBanBefore{"127.0.0.5", "127.0.0.6"};
const TLines kVipBefore{"127.0.0.6"};

const ListsCase kListsCases[] = {
    {"BanListReplaced", {TKind::Text, "10.0.0.1\n"}, {TKind::Text, "127.0.0.6\n"}, true, {"10.0.0.1"}, {"127.0.0.6"}},
    {"VipListReplaced", {TKind::Text, "127.0.0.5\n127.0.0.6\n"}, {TKind::Text, "127.0.0.5\r\n"}, true,
     {"127.0.0.5", "127.0.0.6"}, {"127.0.0.5"}},
    {"BothRemoved", {TKind::Missing}, {TKind::Missing}, true, {}, {}},
    {"BanListAFolder", {TKind::Folder}, {TKind::Missing}, false, kBanBefore, kVipBefore},
    {"BanListAFifo", {TKind::Fifo}, {TKind::Text, "10.0.0.9\n"}, false, kBanBefore, kVipBefore},
    {"VipListAFolder", {TKind::Text, "10.0.0.1\n"}, {TKind::Folder}, false, kBanBefore, kVipBefore},
};

class ReloadListsTest : public ReloadTest, public ::testing::WithParamInterface<ListsCase> {};

TEST_P(ReloadListsTest, ReplaceTheListsOrKeepThem) {
  const ListsCase& C = GetParam();
  Put("ban", {TKind::Text, "127.0.0.5\n127.0.0.6\n"});
  Put("vip", {TKind::Text, "127.0.0.6\n"});
  Bridge.LoadLists();
  ASSERT_EQ(Bridge.Shared().BanList, kBanBefore);
  ASSERT_EQ(Bridge.Shared().VipList, kVipBefore);
  Put("ban", C.Ban);
  Put("vip", C.Vip);
  EXPECT_EQ(Reload(), C.Taken);
  EXPECT_EQ(Bridge.Shared().BanList, C.BanAfter);
  EXPECT_EQ(Bridge.Shared().VipList, C.VipAfter);
}

INSTANTIATE_TEST_SUITE_P(Files, ReloadListsTest, ::testing::ValuesIn(kListsCases),
                         [](const auto& Info) { return std::string(Info.param.Name); });

TEST_F(ReloadTest, ConnectedClientIsRefusedFromItsNextChunkAndServedAgain) {
  ASSERT_TRUE(StartPtySession(0));
  TBridgeClient* Five = Connect("127.0.0.5");
  TBridgeClient* Six = Connect("127.0.0.6");
  ASSERT_TRUE(Five && Six);
  const auto Line = [&](int Index, const std::string& Host, bool Served) {
    return "[" + std::to_string((*Bridge.Server().Clients)[Index]->Socket()) + "] " + Host +
           (Served ? ":" + std::to_string(Port) : " - banned");
  };
  ASSERT_TRUE(Five->Send("a"));
  ASSERT_TRUE(WaitUntil([&] { return Pty->Received() == "a"; }));

  Put("ban", {TKind::Text, "127.0.0.5\n"});
  ASSERT_NO_FATAL_FAILURE(HangUp());
  EXPECT_EQ(ListLines(), (TLines{Line(0, "127.0.0.5", false), Line(1, "127.0.0.6", true)}));
  // The refused chunk goes first; the served one after it shows it was dropped.
  ASSERT_TRUE(Five->Send("b"));
  SpinFor(50);
  ASSERT_TRUE(Six->Send("c"));
  ASSERT_TRUE(WaitUntil([&] { return Pty->Received().find('c') != std::string::npos; }));
  SpinFor(100);
  EXPECT_EQ(Pty->Received(), "ac");

  Put("ban", {TKind::Missing});
  ASSERT_NO_FATAL_FAILURE(HangUp());
  EXPECT_EQ(ListLines(), (TLines{Line(0, "127.0.0.5", true), Line(1, "127.0.0.6", true)}));
  ASSERT_TRUE(Five->Send("d"));
  EXPECT_TRUE(WaitUntil([&] { return Pty->Received() == "acd"; })) << Pty->Received();
  // Nothing else changed.
  EXPECT_TRUE(Bridge.SessionRunning());
  EXPECT_TRUE(Bridge.Serial().Active());
  EXPECT_EQ(ClientCount(), 2);
  EXPECT_EQ(Bridge.Totals().DeviceOpens, 1);
  EXPECT_EQ(Bridge.Figures().ErrorCount, 0);
}

// --- A long list ---

// A ban list of a million lines, the last one banning 127.0.0.5; Last
// replaces that line.
std::string LongBanList(const std::string& Last = "127.0.0.5") {
  std::string Text;
  Text.reserve(16'000'000);
  char Line[24];
  for (int I = 0; I < 1'000'000 - 1; ++I) {
    std::snprintf(Line, sizeof Line, "10.%d.%d.%d\n", I >> 16 & 255, I >> 8 & 255, I & 255);
    Text += Line;
  }
  return Text + Last + "\n";
}

// While a long list is read, the clients' bytes keep flowing under the lists
// in force; once it is whole it is in force at once.
TEST_F(ReloadTest, ClientBytesFlowWhileALongListIsRead) {
  ASSERT_TRUE(StartPtySession(0));
  TBridgeClient* Five = Connect("127.0.0.5");
  TBridgeClient* Six = Connect("127.0.0.6");
  ASSERT_TRUE(Five && Six);
  WriteWholeFile(Temp.File("quillan.ban"), LongBanList());

  Dispatch([this] { Bridge.Reload(); });
  // One byte after the other, each sent once the one before arrived, for as
  // long as the read lasts: the old list (empty) still serves 127.0.0.5. The
  // byte sent last may meet the new list and be refused.
  std::string Sent;
  int ArrivedWhileReading = 0;
  while (Bridge.ListsReading() && Sent.size() < 100000) {
    Sent += static_cast<char>('a' + Sent.size() % 26);
    ASSERT_TRUE(Five->Send(Sent.substr(Sent.size() - 1)));
    ASSERT_TRUE(WaitUntil([&] { return Pty->Received().size() == Sent.size() || !Bridge.ListsReading(); }, 10000))
        << Sent.size() << " bytes sent, " << Pty->Received().size() << " at the device";
    if (Bridge.ListsReading()) ++ArrivedWhileReading;
  }
  EXPECT_GE(ArrivedWhileReading, 1) << "the reload held up the client's bytes until the list was read";
  ASSERT_TRUE(WaitUntil([this] { return !Bridge.ListsReading(); }, 60000));
  EXPECT_EQ(Bridge.Shared().BanList.size(), 1'000'000u);
  EXPECT_EQ(Bridge.Shared().BanList.back(), "127.0.0.5");
  // The new list in force: 127.0.0.5's chunk is refused, 127.0.0.6's served.
  ASSERT_TRUE(Five->Send("!"));
  SpinFor(50);
  ASSERT_TRUE(Six->Send("6"));
  ASSERT_TRUE(WaitUntil([&] { return Pty->Received().ends_with("6"); }));
  const std::string Served = Pty->Received();
  EXPECT_TRUE(Served == Sent + "6" || Served == Sent.substr(0, Sent.size() - 1) + "6") << Served.substr(Sent.size() - 1);
  EXPECT_EQ(Bridge.Figures().ErrorCount, 0);
}

// A reload that comes while a long list is read is not lost: the files as
// they are after it are the ones in force in the end.
TEST_F(ReloadTest, AReloadDuringARead) {
  ASSERT_TRUE(StartNullSession());
  WriteWholeFile(Temp.File("quillan.ban"), LongBanList());
  Dispatch([this] { Bridge.Reload(); });
  ASSERT_TRUE(Bridge.ListsReading());
  // Replaced whole, as an editor saves it: the read under way has the old
  // file or the new one, never half of each.
  WriteWholeFile(Temp.File("quillan.ban.new"), "127.0.0.7\n");
  ASSERT_EQ(::rename(Temp.File("quillan.ban.new").c_str(), Temp.File("quillan.ban").c_str()), 0);
  Dispatch([this] { Bridge.Reload(); });
  ASSERT_TRUE(WaitUntil([this] { return !Bridge.ListsReading(); }, 60000));
  EXPECT_EQ(Bridge.Shared().BanList, TLines{"127.0.0.7"});
  EXPECT_TRUE(Bridge.Shared().VipList.empty());
}

// --- The log file ---

struct LogCase {
  const char* Name;
  const char* File;
};

void PrintTo(const LogCase& C, std::ostream* Out) { *Out << C.Name; }

class ReopenLogTest : public ReloadTest, public ::testing::WithParamInterface<LogCase> {};

TEST_P(ReopenLogTest, RotatedFileKeepsWhatCameBeforeAndTheNewOneTheRest) {
  const std::string Name = GetParam().File;
  Change([&](TBridgeSettings& S) {
    S.LogFileName = Name;
    S.LogTransmitted = true;
    S.LogConnections = true;
  });
  ASSERT_TRUE(StartPtySession(0));
  TBridgeClient* Client = Connect("127.0.0.5");
  ASSERT_TRUE(Client);
  ASSERT_TRUE(Client->Send("one"));
  ASSERT_TRUE(WaitUntil([&] { return Pty->Received() == "one"; }));

  ASSERT_EQ(::rename(Temp.File(Name).c_str(), Temp.File(Name + ".1").c_str()), 0);
  Dispatch([this] { Bridge.Reload(); });
  ASSERT_TRUE(Client->Send("two"));
  ASSERT_TRUE(WaitUntil([&] { return Pty->Received() == "onetwo"; }));
  EXPECT_TRUE(Bridge.SessionRunning());
  EXPECT_EQ(ClientCount(), 1);
  PressStop();

  const std::string Before = ReadWholeFile(Temp.File(Name + ".1"));
  const std::string After = ReadWholeFile(Temp.File(Name));
  if (Name.ends_with(".pcapng")) {
    // Each file is a capture of its own: a section header first.
    const std::string SectionHeader("\x0A\x0D\x0D\x0A", 4);
    EXPECT_EQ(Before.substr(0, 4), SectionHeader);
    EXPECT_EQ(After.substr(0, 4), SectionHeader);
    EXPECT_NE(Before.find("one"), std::string::npos);
    EXPECT_EQ(Before.find("two"), std::string::npos);
    EXPECT_NE(After.find("two"), std::string::npos);
    EXPECT_EQ(After.find("one"), std::string::npos);
  } else {
    EXPECT_EQ(Before.rfind("\r\nClient connected 127.0.0.5:", 0), 0u) << Before;
    EXPECT_EQ(Before.substr(Before.size() - 6), ")\r\none") << Before;
    EXPECT_EQ(After, "two");
  }
}

INSTANTIATE_TEST_SUITE_P(Files, ReopenLogTest,
                         ::testing::Values(LogCase{"Text", "activity.txt"}, LogCase{"Trace", "activity.pcapng"}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// Only a log that is open is reopened: none is made where there was none.
TEST_F(ReloadTest, NoLogOpenMakesNoFile) {
  ASSERT_TRUE(StartNullSession());
  Dispatch([this] { Bridge.Reload(); });
  Change([](TBridgeSettings& S) { S.LogFileName = "activity.txt"; });
  Dispatch([this] { Bridge.Reload(); });
  EXPECT_FALSE(std::filesystem::exists(Temp.File("activity.txt")));
  EXPECT_FALSE(Bridge.Log().FileOpen());
  PressStop();
  ASSERT_TRUE(PressRun());
  ASSERT_TRUE(std::filesystem::exists(Temp.File("activity.txt")));
  PressStop();
  std::filesystem::remove(Temp.File("activity.txt"));
  Dispatch([this] { Bridge.Reload(); });
  EXPECT_FALSE(std::filesystem::exists(Temp.File("activity.txt")));
}

}  // namespace
