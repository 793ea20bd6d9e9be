// Client admission: address patterns, the list files, the ban/VIP decision,
// the client list lines, the single-user rule and the "Strictly 1i" messages
// with real loopback clients.

#include <map>

#include <QCheckBox>
#include <QRegularExpression>

#include "bridge/patterns.h"
#include "tests/bridge/form_fixture.h"
#include "tests/support/files.h"

namespace {

// --- Patterns ---

struct MatchCase {
  const char* Pattern;
  const char* Address;
  bool Matches;
};

class PatternTest : public ::testing::TestWithParam<MatchCase> {};

TEST_P(PatternTest, MatchesAddress) {
  const MatchCase& Case = GetParam();
  EXPECT_EQ(PatternMatches(Case.Pattern, Case.Address), Case.Matches) << Case.Pattern << " vs " << Case.Address;
  EXPECT_EQ(InList({"192.0.2.99", Case.Pattern}, Case.Address), Case.Matches);
}

const MatchCase kMatchCases[] = {
    {"10.0.0.1", "10.0.0.1", true},
    {"10.0.0.1", "10.0.0.10", false},
    {"10.0.0.10", "10.0.0.1", false},
    {"10.0.0.1*", "10.0.0.1", true},
    {"10.0.0.1*", "10.0.0.10", true},
    {"10.0.0.1*", "10.0.0.2", false},
    {"192.168.1*", "192.168.10.5", true},
    {"192.168.1*", "192.168.199.1", true},
    {"192.168.1.*", "192.168.1.7", true},
    {"192.168.1.*", "192.168.10.7", false},
    {"*", "10.0.0.7", true},
    {"*", "", true},
    {"*10.0.0.1", "192.168.1.5", true},
    {"10.0.0.1*9", "10.0.0.15", true},
    {"10.0.0.100*", "10.0.0.1", false},
    {"10.0.0.1 ", "10.0.0.1", false},
    {"host*", "HOST1", false},
    {"HOST", "host", false},
};
INSTANTIATE_TEST_SUITE_P(Patterns, PatternTest, ::testing::ValuesIn(kMatchCases));

TEST(InListTest, EmptyListMatchesNothing) { EXPECT_FALSE(InList({}, "127.0.0.1")); }

// --- List files ---

struct FileCase {
  const char* Name;
  std::string Bytes;
  std::vector<std::string> Lines;
};

class ListFileTest : public TFormFixture, public ::testing::WithParamInterface<FileCase> {};

TEST_P(ListFileTest, LoadsUsableLines) {
  const FileCase& Case = GetParam();
  WriteWholeFile(Temp.File("quillan.ban"), Case.Bytes);
  WriteWholeFile(Temp.File("quillan.vip"), Case.Bytes);
  Form.LoadFile("ban");
  EXPECT_EQ(Form.Bridge.BanList, Case.Lines);
  EXPECT_TRUE(Form.Bridge.VipList.empty());
  Form.LoadFile("vip");
  EXPECT_EQ(Form.Bridge.VipList, Case.Lines);
}

using namespace std::string_literals;

INSTANTIATE_TEST_SUITE_P(
    Files, ListFileTest,
    ::testing::Values(
        FileCase{"LfLines", "10.0.0.1\n192.168.1.*\n", {"10.0.0.1", "192.168.1.*"}},
        FileCase{"CrLfLines", "10.0.0.1\r\n*\r\n", {"10.0.0.1", "*"}},
        FileCase{"LastLineWithoutEnd", "10.0.0.1\n10.0.0.2", {"10.0.0.1", "10.0.0.2"}},
        FileCase{"EmptyLinesSkipped", "\n\r\n10.0.0.1\n\n", {"10.0.0.1"}},
        FileCase{"FifteenKeptSixteenDropped", "192.168.100.200\n192.168.100.200 \n", {"192.168.100.200"}},
        FileCase{"TrailingBlankKept", "10.0.0.1 \n", {"10.0.0.1 "}},
        FileCase{"LeadingBlankAndCaseKept", " Host\n", {" Host"}},
        FileCase{"TextAfterCrSkipped", "10.0.0.1\rjunk\n10.0.0.2\n", {"10.0.0.1", "10.0.0.2"}},
        FileCase{"CrAtEnd", "10.0.0.1\r", {"10.0.0.1"}},
        FileCase{"CtrlZEndsFile", "10.0.0.1\n10.0.0.2\x1a\n10.0.0.3\n", {"10.0.0.1", "10.0.0.2"}},
        FileCase{"CtrlZInsideLine", "10.0\x1a.0.1\n10.0.0.2\n", {"10.0"}},
        FileCase{"ZeroByteKept", "10.0\0.0.1\n"s, {"10.0\0.0.1"s}},
        FileCase{"LongLineThenShort", "0123456789abcdefXYZ\n1.2.3.4\n", {"1.2.3.4"}},
        FileCase{"Empty", "", {}}),
    [](const ::testing::TestParamInfo<FileCase>& Info) { return std::string(Info.param.Name); });

TEST(ListFileLinesTest, CutShortReadKeepsOnlyEndedLines) {
  EXPECT_EQ(ListFileLines("10.0.0.1\n10.0.0", false), (std::vector<std::string>{"10.0.0.1"}));
  EXPECT_EQ(ListFileLines("10.0.0.1\n10.0.0", true), (std::vector<std::string>{"10.0.0.1", "10.0.0"}));
  EXPECT_EQ(ListFileLines("10.0.0.1\r", false), (std::vector<std::string>{"10.0.0.1"}));
}

class LoadFileTest : public TFormFixture {};

TEST_F(LoadFileTest, MissingFilesLeaveListsEmptyAndOtherExtensionsFillNothing) {
  Form.LoadFile("vip");
  Form.LoadFile("ban");
  EXPECT_TRUE(Form.Bridge.VipList.empty());
  EXPECT_TRUE(Form.Bridge.BanList.empty());
  WriteWholeFile(Temp.File("quillan.txt"), "10.0.0.1\n");
  Form.LoadFile("txt");
  EXPECT_TRUE(Form.Bridge.VipList.empty());
  EXPECT_TRUE(Form.Bridge.BanList.empty());
}

TEST_F(LoadFileTest, AppendsToWhatIsThere) {
  Form.Bridge.BanList = {"1.1.1.1"};
  WriteWholeFile(Temp.File("quillan.ban"), "2.2.2.2\n");
  Form.LoadFile("ban");
  EXPECT_EQ(Form.Bridge.BanList, (std::vector<std::string>{"1.1.1.1", "2.2.2.2"}));
}

// --- The ban/VIP decision (single-user rule off) ---

struct BanCase {
  std::vector<std::string> Ban;
  std::vector<std::string> Vip;
  const char* Address;
  bool Refused;
};

class BannedTest : public TFormFixture, public ::testing::WithParamInterface<BanCase> {};

TEST_P(BannedTest, BanUnlessVip) {
  const BanCase& Case = GetParam();
  Form.Bridge.BanList = Case.Ban;
  Form.Bridge.VipList = Case.Vip;
  Form.Bridge.TdmaSlot = 1;  // with no connection the single-user rule refuses nobody
  EXPECT_EQ(Form.Banned(Case.Address, 7), Case.Refused);
}

INSTANTIATE_TEST_SUITE_P(Lists, BannedTest,
                         ::testing::Values(BanCase{{}, {}, "10.0.0.7", false},
                                           BanCase{{"*"}, {"192.168.1.*"}, "192.168.1.7", false},
                                           BanCase{{"*"}, {"192.168.1.*"}, "10.0.0.7", true},
                                           BanCase{{"10.0.0.1"}, {}, "10.0.0.1", true},
                                           BanCase{{"10.0.0.1"}, {}, "10.0.0.10", false},
                                           BanCase{{"10.0.0.1*"}, {}, "10.0.0.10", true},
                                           BanCase{{}, {"10.0.0.1"}, "10.0.0.1", false},
                                           BanCase{{"10.0.0.2", "10.0.0.1"}, {"10.0.0.2"}, "10.0.0.1", true}));

// --- Real clients ---

class ClientListTest : public TFormFixture {
protected:
  TSimpleTCPClient* Connection(int Index) const { return (*Form.Server->Clients)[Index]; }
  std::string Id(int Index) const { return "[" + std::to_string(Connection(Index)->Socket()) + "] "; }
  QString Served(int Index, const std::string& Host) const {
    return QString::fromStdString(Id(Index) + Host + ":" + std::to_string(Port));
  }
  QString Refused(int Index, const std::string& Host) const {
    return QString::fromStdString(Id(Index) + Host + " - banned");
  }
  std::string Denied() const { return Form.Bridge.AccessDeniedMsg; }
  std::string Allowed() const { return Form.Bridge.AccessAllowedMsg; }
};

TEST_F(ClientListTest, BanEverythingButVipPrefix) {
  Form.Bridge.BanList = {"*"};
  Form.Bridge.VipList = {"127.0.0.5*"};
  ASSERT_TRUE(StartNullSession(0));
  ASSERT_TRUE(Connect("127.0.0.5"));
  ASSERT_TRUE(Connect("127.0.0.7"));
  ASSERT_TRUE(Connect("127.0.0.50"));
  EXPECT_EQ(ListLines(), (QStringList{Served(0, "127.0.0.5"), Refused(1, "127.0.0.7"), Served(2, "127.0.0.50")}));
  EXPECT_FALSE(Form.Banned("127.0.0.5", Connection(0)->Socket()));
  EXPECT_TRUE(Form.Banned("127.0.0.7", Connection(1)->Socket()));
}

TEST_F(ClientListTest, StrictlyOneServesOnlyTheOldest) {
  ASSERT_TRUE(StartNullSession(1));
  TFormClient* A = Connect("127.0.0.2");
  TFormClient* B = Connect("127.0.0.3");
  TFormClient* C = Connect("127.0.0.4");
  ASSERT_TRUE(A && B && C);
  EXPECT_EQ(ListLines(), (QStringList{Served(0, "127.0.0.2"), Refused(1, "127.0.0.3"), Refused(2, "127.0.0.4")}));
  EXPECT_TRUE(Form.Banned("127.0.0.3", Connection(1)->Socket()));

  ASSERT_TRUE(Disconnect(A));
  EXPECT_EQ(ListLines(), (QStringList{Served(0, "127.0.0.3"), Refused(1, "127.0.0.4")}));
  EXPECT_FALSE(Form.Banned("127.0.0.3", Connection(0)->Socket()));
  EXPECT_TRUE(Form.Banned("127.0.0.4", Connection(1)->Socket()));

  // "Strictly 1" tells nobody anything.
  SpinFor(100);
  EXPECT_EQ(B->Received(), "");
  EXPECT_EQ(C->Received(), "");
}

TEST_F(ClientListTest, SingleUserRuleOverridesVip) {
  Form.Bridge.VipList = {"127.0.0.3"};
  ASSERT_TRUE(StartNullSession(1));
  ASSERT_TRUE(Connect("127.0.0.2"));
  ASSERT_TRUE(Connect("127.0.0.3"));
  EXPECT_TRUE(Form.Banned("127.0.0.3", Connection(1)->Socket()));
  EXPECT_EQ(ListLines(), (QStringList{Served(0, "127.0.0.2"), Refused(1, "127.0.0.3")}));
}

TEST_F(ClientListTest, StrictlyOneInformedRefusesThenAllowsTheSecond) {
  ASSERT_TRUE(StartNullSession(2));
  TFormClient* A = Connect("127.0.0.2");
  ASSERT_TRUE(A);
  TFormClient* B = Connect("127.0.0.3");
  ASSERT_TRUE(B);
  ASSERT_TRUE(WaitUntil([&] { return B->Received() == Denied(); }));
  EXPECT_EQ(ListLines(), (QStringList{Served(0, "127.0.0.2"), Refused(1, "127.0.0.3")}));

  ASSERT_TRUE(Disconnect(A));
  ASSERT_TRUE(WaitUntil([&] { return B->Received() == Denied() + Allowed(); }));
  EXPECT_EQ(ListLines(), (QStringList{Served(0, "127.0.0.3")}));
}

TEST_F(ClientListTest, StrictlyOneInformedTellsTheFirstNothingWhenTheSecondLeaves) {
  ASSERT_TRUE(StartNullSession(2));
  TFormClient* A = Connect("127.0.0.2");
  TFormClient* B = Connect("127.0.0.3");
  ASSERT_TRUE(A && B);
  ASSERT_TRUE(WaitUntil([&] { return B->Received() == Denied(); }));
  ASSERT_TRUE(Disconnect(B));
  SpinFor(150);
  EXPECT_EQ(A->Received(), "");
}

TEST_F(ClientListTest, StrictlyOneInformedFirstOfThreeLeavingTellsNobody) {
  ASSERT_TRUE(StartNullSession(2));
  TFormClient* A = Connect("127.0.0.2");
  TFormClient* B = Connect("127.0.0.3");
  TFormClient* C = Connect("127.0.0.4");
  ASSERT_TRUE(A && B && C);
  ASSERT_TRUE(WaitUntil([&] { return B->Received() == Denied() && C->Received() == Denied(); }));
  ASSERT_TRUE(Disconnect(A));
  SpinFor(150);
  EXPECT_EQ(B->Received(), Denied());
  EXPECT_EQ(C->Received(), Denied());
  EXPECT_FALSE(Form.Banned("127.0.0.3", Connection(0)->Socket()));
  EXPECT_EQ(ListLines(), (QStringList{Served(0, "127.0.0.3"), Refused(1, "127.0.0.4")}));
}

TEST_F(ClientListTest, RunWhileConnectedRebuildsWithoutMessages) {
  ASSERT_TRUE(StartNullSession(2));
  TFormClient* A = Connect("127.0.0.2");
  TFormClient* B = Connect("127.0.0.3");
  ASSERT_TRUE(A && B);
  const TConnId First = Form.Bridge.FirstClientSocket;
  ASSERT_EQ(First, (TConnId{Connection(0)->Socket(), Connection(0)->Serial()}));
  ASSERT_TRUE(Disconnect(A));
  ASSERT_TRUE(WaitUntil([&] { return B->Received() == Denied() + Allowed(); }));

  // "Stop" keeps the server and its clients; "Run!" rebuilds the list only.
  Form.BitBtn3Click();
  Form.CLS->clear();
  ASSERT_TRUE(PressRun());
  EXPECT_EQ(ListLines(), (QStringList{Served(0, "127.0.0.3")}));
  EXPECT_EQ(Form.Bridge.FirstClientSocket, First);
  SpinFor(150);
  EXPECT_EQ(B->Received(), Denied() + Allowed());
}

TEST_F(ClientListTest, ListsKeepWorkingAfterStop) {
  ASSERT_TRUE(StartNullSession(2));
  ASSERT_TRUE(Connect("127.0.0.2"));
  Form.BitBtn3Click();
  TFormClient* B = Connect("127.0.0.3");
  ASSERT_TRUE(B);
  EXPECT_EQ(ListLines(), (QStringList{Served(0, "127.0.0.2"), Refused(1, "127.0.0.3")}));
  ASSERT_TRUE(WaitUntil([&] { return B->Received() == Denied(); }));
}

// Connects and disconnects change the list one row at a time; after any mix
// of them and of resets (which leave their row until the next event), and
// after a change of access mode or a cleared list box, the rows are what a
// rebuild from the server's connections gives.
TEST_F(ClientListTest, InterleavedConnectsAndDisconnectsMatchARebuild) {
  Form.Bridge.BanList = {"127.0.0.3"};
  ASSERT_TRUE(StartNullSession(1));
  const auto Expected = [&] {
    QStringList Lines;
    for (int I = 0; I < ClientCount(); ++I) {
      const std::string Host = Connection(I)->Host();
      const bool Strict = Form.Bridge.TdmaSlot == 1;
      Lines << (Host == "127.0.0.3" || (Strict && I > 0) ? Refused(I, Host) : Served(I, Host));
    }
    return Lines;
  };
  std::map<std::string, TFormClient*> Peer;
  const auto Join = [&](const std::string& Host) {
    Peer[Host] = Connect(Host);
    return Peer[Host] != nullptr;
  };
  const auto Reset = [&](const std::string& Host) {
    // A reset drops the connection without a disconnect event: its row stays
    // until the next connect or disconnect.
    const int Before = ClientCount();
    Peer[Host]->Reset();
    return WaitUntil([&] { return ClientCount() == Before - 1; }, 3000);
  };
  enum TKind { Joins, Leaves, Resets };
  const struct Step {
    const char* Host;
    TKind Kind;
  } Steps[] = {{"127.0.0.2", Joins},  {"127.0.0.3", Joins},  {"127.0.0.4", Joins},  {"127.0.0.5", Joins},
               {"127.0.0.3", Leaves}, {"127.0.0.2", Leaves}, {"127.0.0.6", Joins},  {"127.0.0.5", Leaves},
               {"127.0.0.3", Joins},  {"127.0.0.4", Leaves}, {"127.0.0.3", Leaves}, {"127.0.0.2", Joins},
               {"127.0.0.6", Resets}, {"127.0.0.3", Joins},  {"127.0.0.2", Resets}, {"127.0.0.4", Joins},
               {"127.0.0.3", Resets}, {"127.0.0.5", Joins},  {"127.0.0.6", Joins},  {"127.0.0.5", Resets},
               {"127.0.0.6", Leaves}};
  const char* const Done[] = {"after connect of ", "after disconnect of ", "after reset of "};
  for (const Step& S : Steps) {
    ASSERT_TRUE(S.Kind == Joins ? Join(S.Host) : S.Kind == Leaves ? Disconnect(Peer[S.Host]) : Reset(S.Host)) << S.Host;
    if (S.Kind != Resets) {
      EXPECT_EQ(ListLines(), Expected()) << Done[S.Kind] << S.Host;
    }
  }

  // The access mode changes without a rebuild; the next event writes every row anew.
  Form.Bridge.TdmaSlot = 0;
  ASSERT_TRUE(Join("127.0.0.7"));
  EXPECT_EQ(ListLines(), Expected());
  ASSERT_TRUE(Disconnect(Peer["127.0.0.4"]));
  EXPECT_EQ(ListLines(), Expected());

  // A cleared list box (a change of port) is filled again at the next event.
  Form.CLS->clear();
  ASSERT_TRUE(Join("127.0.0.3"));
  EXPECT_EQ(ListLines(), Expected());
  ASSERT_EQ(ClientCount(), 2);

  const QStringList Incremental = ListLines();
  Form.CLS->clear();
  Form.VypisKlienty(TClientListMode::Refresh);
  EXPECT_EQ(ListLines(), Incremental);
}

TEST_F(ClientListTest, ConnectionRecordsOnlyWithConnectionsTicked) {
  Form.SaveDialog1.FileName = Temp.File("activity.log");
  Form.CC->setChecked(true);
  ASSERT_TRUE(StartNullSession(0));
  TFormClient* A = Connect("127.0.0.2");
  ASSERT_TRUE(A);
  ASSERT_TRUE(Disconnect(A));
  Form.CC->setChecked(false);
  TFormClient* B = Connect("127.0.0.3");
  ASSERT_TRUE(B);
  ASSERT_TRUE(Disconnect(B));
  Form.BitBtn3Click();

  const std::string Port = std::to_string(this->Port);
  const QString Log = QString::fromLatin1(ReadWholeFile(Temp.File("activity.log")));
  const QRegularExpression Records(QString::fromStdString(
      "\\A\\r\\nClient connected 127\\.0\\.0\\.2:" + Port + " \\([^()\\r\\n]+\\)\\r\\n" +
      "\\r\\nClient disconnected 127\\.0\\.0\\.2:" + Port + " \\([^()\\r\\n]+\\)\\r\\n\\z"));
  EXPECT_TRUE(Records.match(Log).hasMatch()) << Log.toStdString();
}

}  // namespace
