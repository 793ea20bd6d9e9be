// Client admission: address patterns, the list files, the ban/VIP decision,
// the client list lines, the single-user rule and the "Strictly 1i" messages
// with real loopback clients.

#include <cstdio>
#include <map>

#include <QRegularExpression>

#include "bridge/patterns.h"
#include "tests/bridge/bridge_fixture.h"
#include "tests/support/stderrcapture.h"
#include "tests/support/files.h"

using namespace quillan;

namespace {

// --- Patterns ---

struct MatchCase {
  // A text pattern, an address, and whether the pattern must match that address.
  const char* Pattern;
  const char* Address;
  bool Matches;
};

class PatternTest : public ::testing::TestWithParam<MatchCase> {};

TEST_P(PatternTest, MatchesAddress) {
  const MatchCase& Case = GetParam();
  EXPECT_EQ(PatternMatches(Case.Pattern, Case.Address), Case.Matches) << Case.Pattern << " vs " << Case.Address;
  // The same pattern, placed second in a list behind an entry that matches none of these
  // addresses, must give the same answer. This shows that InList goes on past a first entry that
  // does not match.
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

// An empty list matches nothing, not even the loopback address.
TEST(InListTest, EmptyListMatchesNothing) { EXPECT_FALSE(InList({}, "127.0.0.1")); }

// --- List entries of both families ---

struct EntryCase {
  // A list entry, the address of a client, and whether the entry must match it.
  const char* Entry;
  const char* Address;  // as Host() writes it: dotted IPv4 or compressed IPv6
  bool Matches;
};

class EntryTest : public ::testing::TestWithParam<EntryCase> {};

TEST_P(EntryTest, MatchesTheAddressNotItsSpelling) {
  const EntryCase& Case = GetParam();
  EXPECT_EQ(EntryMatches(Case.Entry, Case.Address), Case.Matches) << Case.Entry << " vs " << Case.Address;
  // The two entries ahead of the case's entry match none of the tested addresses, so ListMatches
  // must answer exactly as the entry alone does.
  EXPECT_EQ(ListMatches({"192.0.2.99", "2001:db8:ffff::99", Case.Entry}, Case.Address), Case.Matches);
}

const EntryCase kEntryCases[] = {
    // An IPv6 address matches itself however either side writes it.
    {"::1", "::1", true},
    {"0:0:0:0:0:0:0:1", "::1", true},
    {"0000:0000:0000:0000:0000:0000:0000:0001", "::1", true},
    {"::1", "::2", false},
    {"2001:DB8::A", "2001:db8::a", true},
    {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1", true},
    {"2001:db8::1", "2001:db8::1:0", false},
    {"::1", "127.0.0.1", false},
    // An IPv4 address is its mapped form; the old compatible form is not it.
    {"::ffff:127.0.0.1", "127.0.0.1", true},
    {"::ffff:7f00:1", "127.0.0.1", true},
    {"::127.0.0.1", "127.0.0.1", false},
    // Prefixes of both families.
    {"2001:db8::/32", "2001:db8:1234::1", true},
    {"2001:db8::/32", "2001:db9::1", false},
    {"2001:db8::/33", "2001:db8:8000::1", false},
    {"2001:db8::/33", "2001:db8:7fff::1", true},
    {"fe80::/10", "febf::1", true},
    {"fe80::/10", "fec0::1", false},
    {"::1/128", "::1", true},
    {"::/0", "2001:db8::1", true},
    {"::/0", "10.0.0.1", true},
    {"::ffff:0:0/96", "10.0.0.1", true},
    {"::ffff:0:0/96", "::1", false},
    {"192.168.0.0/16", "192.168.77.1", true},
    {"192.168.0.0/16", "192.169.0.1", false},
    {"192.168.1.5/16", "192.168.200.200", true},
    {"10.0.0.0/7", "11.255.0.1", true},
    {"10.0.0.0/7", "12.0.0.1", false},
    {"127.0.0.1/32", "127.0.0.1", true},
    {"127.0.0.1/32", "127.0.0.10", false},
    {"0.0.0.0/0", "203.0.113.9", true},
    {"0.0.0.0/0", "::1", false},
    {"192.168.0.0/16", "::ffff:192.168.0.1", true},
    // The IPv4 text patterns keep their meaning byte for byte.
    {"127.0.0.1", "127.0.0.1", true},
    {"127.0.0.1", "127.0.0.10", false},
    {"127.0.0.1*", "127.0.0.10", true},
    {"192.168.1.*", "192.168.10.7", false},
    {"*", "::1", true},
    {"*", "10.0.0.7", true},
    {"010.0.0.1", "10.0.0.1", false},
    {"127.1", "127.0.0.1", false},
    // A text pattern with a colon is compared with the IPv6 text.
    {"2001:db8:*", "2001:db8::1", true},
    {"2001:db8:*", "2001:db8:0:1::1", true},
    {"2001:DB8:*", "2001:db8::1", false},
    // Junk matches nothing, not even by accident.
    {"10.0.0.0/33", "10.0.0.1", false},
    {"10.0.0.0/08", "10.0.0.1", false},
    {"10.0.0.0/", "10.0.0.1", false},
    {"::/129", "::1", false},
    {"1::2::3", "1::2:0:0:3", false},
    {"fe80::1%eth0", "fe80::1", false},
    {" ::1", "::1", false},
    {"::1 ", "::1", false},
    {"[::1]", "::1", false},
    {"2001:db8::/32", "not an address", false},
    {"2001:db8::1", "", false},
};
// No name generator is given, so gtest numbers these cases by their index in kEntryCases.
INSTANTIATE_TEST_SUITE_P(Entries, EntryTest, ::testing::ValuesIn(kEntryCases));

// --- List files ---

struct FileCase {
  // A file's raw bytes and the lines the list must hold after loading them.
  const char* Name;
  std::string Bytes;
  std::vector<std::string> Lines;
};

class ListFileTest : public TBridgeFixture, public ::testing::WithParamInterface<FileCase> {};

// Each file fills its own list only.
TEST_P(ListFileTest, LoadsUsableLines) {
  const FileCase& Case = GetParam();
  WriteWholeFile(Temp.File("quillan.ban"), Case.Bytes);
  Bridge.LoadLists();
  EXPECT_EQ(Bridge.Shared().BanList, Case.Lines);
  EXPECT_TRUE(Bridge.Shared().VipList.empty());

  // The list is cleared and the ban file deleted before the second half. LoadLists adds to what is
  // already there and would read the ban file again.
  Bridge.Shared().BanList.clear();
  std::remove(Temp.File("quillan.ban").c_str());
  WriteWholeFile(Temp.File("quillan.vip"), Case.Bytes);
  Bridge.LoadLists();
  EXPECT_EQ(Bridge.Shared().VipList, Case.Lines);
  EXPECT_TRUE(Bridge.Shared().BanList.empty());
}

using namespace std::string_literals;

// Lines end at LF, or at CR, after which the rest up to the LF is dropped. Empty lines are
// skipped, blanks and case are kept, and Ctrl-Z ends the file, even in the middle of a line. A
// line is dropped by length: the longest IPv6 prefix stays, but the same line plus one trailing
// blank does not. IPv4 text of 15 characters stays, while 16 does not.
INSTANTIATE_TEST_SUITE_P(
    Files, ListFileTest,
    ::testing::Values(
        FileCase{"LfLines", "10.0.0.1\n192.168.1.*\n", {"10.0.0.1", "192.168.1.*"}},
        FileCase{"CrLfLines", "10.0.0.1\r\n*\r\n", {"10.0.0.1", "*"}},
        FileCase{"LastLineWithoutEnd", "10.0.0.1\n10.0.0.2", {"10.0.0.1", "10.0.0.2"}},
        FileCase{"EmptyLinesSkipped", "\n\r\n10.0.0.1\n\n", {"10.0.0.1"}},
        FileCase{"LongestIpv6PrefixKeptOneMoreDropped",
                 "ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255/128\nffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255/128 \n",
                 {"ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255/128"}},
        FileCase{"Ipv6AndPrefixLines", "::1\n2001:db8::/32\n192.168.0.0/16\n", {"::1", "2001:db8::/32", "192.168.0.0/16"}},
        FileCase{"TrailingBlankKept", "10.0.0.1 \n", {"10.0.0.1 "}},
        FileCase{"LeadingBlankAndCaseKept", " Host\n", {" Host"}},
        FileCase{"TextAfterCrSkipped", "10.0.0.1\rjunk\n10.0.0.2\n", {"10.0.0.1", "10.0.0.2"}},
        FileCase{"CrAtEnd", "10.0.0.1\r", {"10.0.0.1"}},
        FileCase{"CtrlZEndsFile", "10.0.0.1\n10.0.0.2\x1a\n10.0.0.3\n", {"10.0.0.1", "10.0.0.2"}},
        FileCase{"CtrlZInsideLine", "10.0\x1a.0.1\n10.0.0.2\n", {"10.0"}},
        FileCase{"ZeroByteKept", "10.0\0.0.1\n"s, {"10.0\0.0.1"s}},
        FileCase{"LongLineThenShort", "0123456789abcdef0123456789abcdef0123456789abcdefXYZ\n1.2.3.4\n", {"1.2.3.4"}},
        // Lines of IPv4 text longer than 15 characters were always ignored
        // and still are; IPv6 lines and address prefixes may be longer.
        FileCase{"LongLinesOfIpv4TextIgnoredAsAlways",
                 "127.0.0.5*abcdef\n127.0.0.5*abc:de\n1234567890123456\n255.255.255.255\n192.168.100.100/32\n"
                 "::ffff:127.0.0.5\n2001:db8:85a3:0:*\n",
                 {"255.255.255.255", "192.168.100.100/32", "::ffff:127.0.0.5", "2001:db8:85a3:0:*"}},
        FileCase{"Empty", "", {}}),
    [](const ::testing::TestParamInfo<FileCase>& Info) { return std::string(Info.param.Name); });

TEST(ListFileLinesTest, CutShortReadKeepsOnlyEndedLines) {
  EXPECT_EQ(ListFileLines("10.0.0.1\n10.0.0", false), (std::vector<std::string>{"10.0.0.1"}));
  EXPECT_EQ(ListFileLines("10.0.0.1\n10.0.0", true), (std::vector<std::string>{"10.0.0.1", "10.0.0"}));
  EXPECT_EQ(ListFileLines("10.0.0.1\r", false), (std::vector<std::string>{"10.0.0.1"}));
}

class LoadListsTest : public TBridgeFixture {};

// With neither list file present, both lists stay empty. Files named quillan.txt or other.ban fill
// nothing, however usable their lines.
TEST_F(LoadListsTest, MissingFilesLeaveListsEmptyAndOtherExtensionsFillNothing) {
  Bridge.LoadLists();
  EXPECT_TRUE(Bridge.Shared().VipList.empty());
  EXPECT_TRUE(Bridge.Shared().BanList.empty());
  WriteWholeFile(Temp.File("quillan.txt"), "10.0.0.1\n");
  WriteWholeFile(Temp.File("other.ban"), "10.0.0.2\n");
  Bridge.LoadLists();
  EXPECT_TRUE(Bridge.Shared().VipList.empty());
  EXPECT_TRUE(Bridge.Shared().BanList.empty());
}

// A line that can never match is kept (the rules are the rules) and named on
// standard error with its file and line number; good lines say nothing.
TEST_F(LoadListsTest, LinesThatCanNeverMatchAreNamed) {
  WriteWholeFile(Temp.File("quillan.ban"), "10.0.0.1\n 127.0.0.1\n127.0.0.1/33\n::1\n10.0.0.0/8\n");
  WriteWholeFile(Temp.File("quillan.vip"), "10.0.0.2\n2001:db8::/32\n");
  StderrCapture Capture;
  Bridge.LoadLists();
  const std::string Said = Capture.Text();
  EXPECT_EQ(Bridge.Shared().BanList,
            (std::vector<std::string>{"10.0.0.1", " 127.0.0.1", "127.0.0.1/33", "::1", "10.0.0.0/8"}));
  EXPECT_NE(Said.find("quillan.ban line 2: \" 127.0.0.1\""), std::string::npos) << Said;
  EXPECT_NE(Said.find("quillan.ban line 3: \"127.0.0.1/33\" has a prefix length above 32 (/33)"), std::string::npos)
      << Said;
  EXPECT_EQ(Said.find("line 4"), std::string::npos) << Said;
  EXPECT_EQ(Said.find("line 5"), std::string::npos) << Said;
  EXPECT_EQ(Said.find("line 1"), std::string::npos) << Said;
  EXPECT_EQ(Said.find("quillan.vip"), std::string::npos) << Said;
}

// LoadLists appends the files' entries after those already in the lists and keeps the old ones.
TEST_F(LoadListsTest, AppendsToWhatIsThere) {
  Bridge.Shared().BanList = {"1.1.1.1"};
  Bridge.Shared().VipList = {"3.3.3.3"};
  WriteWholeFile(Temp.File("quillan.ban"), "2.2.2.2\n");
  WriteWholeFile(Temp.File("quillan.vip"), "4.4.4.4\n");
  Bridge.LoadLists();
  EXPECT_EQ(Bridge.Shared().BanList, (std::vector<std::string>{"1.1.1.1", "2.2.2.2"}));
  EXPECT_EQ(Bridge.Shared().VipList, (std::vector<std::string>{"3.3.3.3", "4.4.4.4"}));
}

// --- The ban/VIP decision (single-user rule off) ---

struct BanCase {
  // The lists, the client's address, and whether that client must be refused because of the ban
  // list.
  std::vector<std::string> Ban;
  std::vector<std::string> Vip;
  const char* Address;
  bool Refused;
};

class BannedTest : public TBridgeFixture, public ::testing::WithParamInterface<BanCase> {};

TEST_P(BannedTest, BanUnlessVip) {
  const BanCase& Case = GetParam();
  Bridge.Shared().BanList = Case.Ban;
  Bridge.Shared().VipList = Case.Vip;
  Bridge.Shared().Mode = TAccessMode::FromCode(StrictlyOneSlot);  // with no connection the single-user rule refuses nobody
  // A connection object that is not connected: its address alone decides.
  TTcpConnection Client;
  Client.SetHost(Case.Address);
  // RefusalOf gives the reason and Refused the plain yes or no; both must agree for every case.
  EXPECT_EQ(Bridge.RefusalOf(&Client), Case.Refused ? TRefusal::BanList : TRefusal::None);
  EXPECT_EQ(Bridge.Refused(&Client), Case.Refused);
}

// A VIP match overrides any ban, even "*". A VIP entry for another address does not help, and with
// no lists nobody is refused. A ban on ::1 does not reach 127.0.0.1.
INSTANTIATE_TEST_SUITE_P(Lists, BannedTest,
                         ::testing::Values(BanCase{{}, {}, "10.0.0.7", false},
                                           BanCase{{"*"}, {"192.168.1.*"}, "192.168.1.7", false},
                                           BanCase{{"*"}, {"192.168.1.*"}, "10.0.0.7", true},
                                           BanCase{{"10.0.0.1"}, {}, "10.0.0.1", true},
                                           BanCase{{"10.0.0.1"}, {}, "10.0.0.10", false},
                                           BanCase{{"10.0.0.1*"}, {}, "10.0.0.10", true},
                                           BanCase{{}, {"10.0.0.1"}, "10.0.0.1", false},
                                           BanCase{{"10.0.0.2", "10.0.0.1"}, {"10.0.0.2"}, "10.0.0.1", true},
                                           BanCase{{"::1"}, {}, "::1", true},
                                           BanCase{{"0:0:0:0:0:0:0:1"}, {}, "::1", true},
                                           BanCase{{"*"}, {"::1"}, "::1", false},
                                           BanCase{{"2001:db8::/32"}, {"2001:db8::7"}, "2001:db8::7", false},
                                           BanCase{{"2001:db8::/32"}, {"2001:db8::7"}, "2001:db8::8", true},
                                           BanCase{{"192.168.0.0/16"}, {}, "192.168.3.4", true},
                                           BanCase{{"*"}, {"10.0.0.0/8"}, "10.9.9.9", false},
                                           BanCase{{"::1"}, {}, "127.0.0.1", false}));

// --- Real clients ---

class ClientListTest : public TBridgeFixture {
protected:
  // Clients are indexed in the server's own order of connections, so the indexes shift when an
  // earlier client leaves.
  TTcpConnection* Connection(int Index) { return (*Bridge.Server().Clients)[Index]; }
  // The "[socket] " prefix that begins each row of the client list.
  std::string Id(int Index) { return "[" + std::to_string(Connection(Index)->Socket()) + "] "; }
  std::string Served(int Index, const std::string& Host) {
    // A served row ends in the session's Port, the fixture's port, not in the client's own port.
    return Id(Index) + Host + ":" + std::to_string(Port);
  }
  // Every refused row says " - banned", also when the single-user rule refused it.
  std::string Refused(int Index, const std::string& Host) { return Id(Index) + Host + " - banned"; }
  TRefusal RefusalOf(int Index) { return Bridge.RefusalOf(Connection(Index)); }
  static std::string Denied() { return FramedMessage(DefaultAccessDeniedMsg); }
  static std::string Allowed() { return FramedMessage(DefaultAccessAllowedMsg); }
  using TLines = std::vector<std::string>;
};

TEST_F(ClientListTest, BanEverythingButVipPrefix) {
  Bridge.Shared().BanList = {"*"};
  Bridge.Shared().VipList = {"127.0.0.5*"};
  ASSERT_TRUE(StartNullSession(0));
  ASSERT_TRUE(Connect("127.0.0.5"));
  ASSERT_TRUE(Connect("127.0.0.7"));
  ASSERT_TRUE(Connect("127.0.0.50"));
  EXPECT_EQ(ListLines(), (TLines{Served(0, "127.0.0.5"), Refused(1, "127.0.0.7"), Served(2, "127.0.0.50")}));
  EXPECT_EQ(RefusalOf(0), TRefusal::None);
  EXPECT_EQ(RefusalOf(1), TRefusal::BanList);
  EXPECT_EQ(RefusalOf(2), TRefusal::None);
}

// A connection's address never changes: the lists decide once, when it is
// accepted, and again only when the lists change (a reload), so a list of
// any length costs nothing per chunk.
TEST_F(ClientListTest, BanDecisionIsMadeAtConnectAndAgainWhenTheListsChange) {
  ASSERT_TRUE(StartNullSession(0));
  TJoined Client = Join("127.0.0.7");
  ASSERT_TRUE(Client.Peer);
  // Changing the list alone does not change the decision: the connection stays served, and its 6
  // bytes of "served" count as TxBytes.
  Bridge.Shared().BanList = {"127.0.0.7"};
  EXPECT_EQ(RefusalOf(0), TRefusal::None);
  ASSERT_TRUE(Client.Peer->Send("served"));
  ASSERT_TRUE(WaitUntil([&] { return Bridge.Figures().TxBytes == 6; }));

  // ListsChanged decides again. The same client is now refused, its next chunk is counted as
  // refused by the ban list, and TxBytes stays at 6.
  Bridge.ListsChanged();
  EXPECT_EQ(RefusalOf(0), TRefusal::BanList);
  ASSERT_TRUE(Client.Peer->Send("refused"));
  ASSERT_TRUE(WaitUntil([&] { return StateOfId(Client.Id)->Figures.RefusedBanList == 1; }));
  EXPECT_EQ(Bridge.Figures().TxBytes, 6);

  // A newcomer from a listed address is refused at once.
  ASSERT_TRUE(Connect("127.0.0.7"));
  EXPECT_EQ(RefusalOf(1), TRefusal::BanList);
}

TEST_F(ClientListTest, StrictlyOneServesOnlyTheOldest) {
  // With 1 the session serves only the oldest client and sends the others nothing, as the checks
  // below show.
  ASSERT_TRUE(StartNullSession(1));
  TBridgeClient* A = Connect("127.0.0.2");
  TBridgeClient* B = Connect("127.0.0.3");
  TBridgeClient* C = Connect("127.0.0.4");
  ASSERT_TRUE(A && B && C);
  EXPECT_EQ(ListLines(), (TLines{Served(0, "127.0.0.2"), Refused(1, "127.0.0.3"), Refused(2, "127.0.0.4")}));
  EXPECT_EQ(RefusalOf(0), TRefusal::None);
  EXPECT_EQ(RefusalOf(1), TRefusal::StrictlyOne);

  // After A leaves, B becomes row 0 and is served, and C, now row 1, is still refused.
  ASSERT_TRUE(Disconnect(A));
  EXPECT_EQ(ListLines(), (TLines{Served(0, "127.0.0.3"), Refused(1, "127.0.0.4")}));
  EXPECT_EQ(RefusalOf(0), TRefusal::None);
  EXPECT_EQ(RefusalOf(1), TRefusal::StrictlyOne);

  // "Strictly 1" tells nobody anything.
  SpinFor(100);
  // Only the "Strictly 1i" mode below sends anything to a refused client.
  EXPECT_EQ(B->Received(), "");
  EXPECT_EQ(C->Received(), "");
}

// The VIP list does not exempt a client from the single-user rule.
TEST_F(ClientListTest, SingleUserRuleOverridesVip) {
  Bridge.Shared().VipList = {"127.0.0.3"};
  ASSERT_TRUE(StartNullSession(1));
  ASSERT_TRUE(Connect("127.0.0.2"));
  ASSERT_TRUE(Connect("127.0.0.3"));
  EXPECT_EQ(RefusalOf(1), TRefusal::StrictlyOne);
  EXPECT_EQ(ListLines(), (TLines{Served(0, "127.0.0.2"), Refused(1, "127.0.0.3")}));
}

TEST_F(ClientListTest, StrictlyOneInformedRefusesThenAllowsTheSecond) {
  ASSERT_TRUE(StartNullSession(2));
  // Starting the informed mode sets the framed default messages in the shared state.
  ASSERT_EQ(Bridge.Shared().AccessDeniedMsg, Denied());
  ASSERT_EQ(Bridge.Shared().AccessAllowedMsg, Allowed());
  TBridgeClient* A = Connect("127.0.0.2");
  ASSERT_TRUE(A);
  TBridgeClient* B = Connect("127.0.0.3");
  ASSERT_TRUE(B);
  // The second client is told at once that it is refused. When the first leaves, the allowed text
  // follows the denied one on the same connection.
  ASSERT_TRUE(WaitUntil([&] { return B->Received() == Denied(); }));
  EXPECT_EQ(ListLines(), (TLines{Served(0, "127.0.0.2"), Refused(1, "127.0.0.3")}));

  ASSERT_TRUE(Disconnect(A));
  ASSERT_TRUE(WaitUntil([&] { return B->Received() == Denied() + Allowed(); }));
  EXPECT_EQ(ListLines(), (TLines{Served(0, "127.0.0.3")}));
}

// The texts come unframed from the settings; the bridge frames them.
TEST_F(ClientListTest, StrictlyOneInformedSendsTheTextsOfTheSettingsFramed) {
  // The settings hold the texts without framing; the shared state holds them with CRLF before and
  // after.
  Change([](TBridgeSettings& S) {
    S.AccessDeniedMsg = "Busy, wait";
    S.AccessAllowedMsg = "Your turn";
  });
  EXPECT_EQ(Bridge.Shared().AccessDeniedMsg, "\r\nBusy, wait\r\n");
  EXPECT_EQ(Bridge.Shared().AccessAllowedMsg, "\r\nYour turn\r\n");
  ASSERT_TRUE(StartNullSession(2));
  TBridgeClient* A = Connect("127.0.0.2");
  TBridgeClient* B = Connect("127.0.0.3");
  ASSERT_TRUE(A && B);
  ASSERT_TRUE(WaitUntil([&] { return B->Received() == "\r\nBusy, wait\r\n"; }));
  ASSERT_TRUE(Disconnect(A));
  ASSERT_TRUE(WaitUntil([&] { return B->Received() == "\r\nBusy, wait\r\n\r\nYour turn\r\n"; }));
}

TEST_F(ClientListTest, StrictlyOneInformedTellsTheFirstNothingWhenTheSecondLeaves) {
  ASSERT_TRUE(StartNullSession(2));
  TBridgeClient* A = Connect("127.0.0.2");
  TBridgeClient* B = Connect("127.0.0.3");
  ASSERT_TRUE(A && B);
  ASSERT_TRUE(WaitUntil([&] { return B->Received() == Denied(); }));
  // The served client leaving would prompt a message; a waiting client leaving prompts none.
  ASSERT_TRUE(Disconnect(B));
  SpinFor(150);
  EXPECT_EQ(A->Received(), "");
}

// With three clients, the first leaving sends nothing to anyone. B still becomes row 0 and is
// served, without an allowed message.
TEST_F(ClientListTest, StrictlyOneInformedFirstOfThreeLeavingTellsNobody) {
  ASSERT_TRUE(StartNullSession(2));
  TBridgeClient* A = Connect("127.0.0.2");
  TBridgeClient* B = Connect("127.0.0.3");
  TBridgeClient* C = Connect("127.0.0.4");
  ASSERT_TRUE(A && B && C);
  ASSERT_TRUE(WaitUntil([&] { return B->Received() == Denied() && C->Received() == Denied(); }));
  ASSERT_TRUE(Disconnect(A));
  SpinFor(150);
  EXPECT_EQ(B->Received(), Denied());
  EXPECT_EQ(C->Received(), Denied());
  EXPECT_EQ(RefusalOf(0), TRefusal::None);
  EXPECT_EQ(ListLines(), (TLines{Served(0, "127.0.0.3"), Refused(1, "127.0.0.4")}));
}

TEST_F(ClientListTest, RunWhileConnectedRebuildsWithoutMessages) {
  ASSERT_TRUE(StartNullSession(2));
  TBridgeClient* A = Connect("127.0.0.2");
  TBridgeClient* B = Connect("127.0.0.3");
  ASSERT_TRUE(A && B);
  // FirstClient records the served connection by its id, which must survive the rebuild below.
  const TConnId First = Bridge.Shared().FirstClient;
  ASSERT_EQ(First, IdOf(Connection(0)));
  ASSERT_TRUE(Disconnect(A));
  ASSERT_TRUE(WaitUntil([&] { return B->Received() == Denied() + Allowed(); }));

  // "Stop" keeps the server and its clients; "Run!" empties the list and
  // rebuilds it, and only that.
  PressStop();
  // Run! after Stop rebuilds the list from the live connections, keeps FirstClient, and sends no
  // message again.
  ASSERT_TRUE(PressRun());
  EXPECT_EQ(ListLines(), (TLines{Served(0, "127.0.0.3")}));
  EXPECT_EQ(Bridge.ListedClients(), (std::vector<TConnId>{IdOf(Connection(0))}));
  EXPECT_EQ(Bridge.Shared().FirstClient, First);
  SpinFor(150);
  EXPECT_EQ(B->Received(), Denied() + Allowed());
}

// After Stop the server keeps accepting clients, and the single-user rule still refuses them and
// tells them so.
TEST_F(ClientListTest, ListsKeepWorkingAfterStop) {
  ASSERT_TRUE(StartNullSession(2));
  ASSERT_TRUE(Connect("127.0.0.2"));
  PressStop();
  TBridgeClient* B = Connect("127.0.0.3");
  ASSERT_TRUE(B);
  EXPECT_EQ(ListLines(), (TLines{Served(0, "127.0.0.2"), Refused(1, "127.0.0.3")}));
  ASSERT_TRUE(WaitUntil([&] { return B->Received() == Denied(); }));
}

// Connects and disconnects change the list one row at a time; after any mix
// of them and of resets (which leave their row until the next event), and
// after a change of access mode or an emptied list, the rows are what a
// rebuild from the server's connections gives.
TEST_F(ClientListTest, InterleavedConnectsAndDisconnectsMatchARebuild) {
  Bridge.Shared().BanList = {"127.0.0.3"};
  ASSERT_TRUE(StartNullSession(1));
  const auto Expected = [&] {
    TLines Lines;
    for (int I = 0; I < ClientCount(); ++I) {
      const std::string Host = Connection(I)->Host();
      const bool Strict = Bridge.Shared().Mode.StrictlyOne();
      Lines.push_back(Host == "127.0.0.3" || (Strict && I > 0) ? Refused(I, Host) : Served(I, Host));
    }
    return Lines;
  };
  // The signals the window's list follows give the same rows.
  TLines Shown;
  // These four handlers replay the bridge's row signals onto Shown, so Shown ends up as the rows a
  // window following the signals would hold.
  QObject::connect(&Bridge, &TBridge::ClientRowsCleared, &Bridge, [&] { Shown.clear(); });
  QObject::connect(&Bridge, &TBridge::ClientRowAdded, &Bridge,
                   [&](const QString& Text) { Shown.push_back(Text.toLatin1().toStdString()); });
  QObject::connect(&Bridge, &TBridge::ClientRowRemoved, &Bridge,
                   [&](int Row) { Shown.erase(Shown.begin() + Row); });
  QObject::connect(&Bridge, &TBridge::ClientRowChanged, &Bridge,
                   [&](int Row, const QString& Text) { Shown[size_t(Row)] = Text.toLatin1().toStdString(); });
  std::map<std::string, TBridgeClient*> Peer;
  // The map is keyed by host, so joining a host again replaces its earlier peer pointer.
  const auto Join = [&](const std::string& Host) {
    Peer[Host] = Connect(Host);
    return Peer[Host] != nullptr;
  };
  const auto Reset = [&](const std::string& Host) {
    // A reset drops the connection without a disconnect event: its row stays
    // until the next connect or disconnect.
    const int Before = ClientCount();
    Peer[Host]->Reset();
    // Waits up to 3000 ms for the server to drop the connection.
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
  // Indexed by TKind, so the order must match the enum: Joins, Leaves, Resets.
  const char* const Done[] = {"after connect of ", "after disconnect of ", "after reset of "};
  for (const Step& S : Steps) {
    ASSERT_TRUE(S.Kind == Joins ? Join(S.Host) : S.Kind == Leaves ? Disconnect(Peer[S.Host]) : Reset(S.Host)) << S.Host;
    // Rows are compared only after connects and disconnects. A reset leaves a stale row, which the
    // next step must clear.
    if (S.Kind != Resets) {
      EXPECT_EQ(ListLines(), Expected()) << Done[S.Kind] << S.Host;
      EXPECT_EQ(Shown, ListLines()) << Done[S.Kind] << S.Host;
    }
  }

  // The access mode changes without a rebuild; the next event writes every row anew.
  Bridge.Shared().Mode = TAccessMode();
  // Mode is now the default, so only the ban list refuses. The next event must rewrite each row
  // under the new rule, not only the row it concerns.
  ASSERT_TRUE(Join("127.0.0.7"));
  EXPECT_EQ(ListLines(), Expected());
  ASSERT_TRUE(Disconnect(Peer["127.0.0.4"]));
  EXPECT_EQ(ListLines(), Expected());
  EXPECT_EQ(Shown, ListLines());

  // A change of port empties the list and drops the clients; the list is
  // filled again at the next event.
  PressStop();
  // A free port is set and the change is passed to the bridge. The list empties and the clients
  // are dropped.
  Change([](TBridgeSettings& S) { S.ServerPort = std::to_string(FreeTcpPort()); });
  Dispatch([this] { Bridge.ServerPortChanged(); });
  EXPECT_TRUE(ListLines().empty());
  EXPECT_EQ(ClientCount(), 0);
  // Port is updated so that served rows, which end in the port, match the new server.
  Port = Bridge.Server().Port();
  ASSERT_TRUE(PressRun());
  ASSERT_TRUE(Join("127.0.0.3"));
  EXPECT_EQ(ListLines(), Expected());
  ASSERT_TRUE(Join("127.0.0.2"));
  EXPECT_EQ(ListLines(), Expected());
  ASSERT_EQ(ClientCount(), 2);
  EXPECT_EQ(Shown, ListLines());

  // "Run!" builds the list from scratch: the same rows.
  const TLines Incremental = ListLines();
  PressStop();
  ASSERT_TRUE(PressRun());
  EXPECT_EQ(ListLines(), Incremental);
  EXPECT_EQ(Shown, Incremental);
}

TEST_F(ClientListTest, ConnectionRecordsOnlyWithConnectionsTicked) {
  Change([&](TBridgeSettings& S) {
    S.LogFileName = Temp.File("activity.log");
    S.LogConnections = true;
  });
  ASSERT_TRUE(StartNullSession(0));
  TBridgeClient* A = Connect("127.0.0.2");
  ASSERT_TRUE(A);
  ASSERT_TRUE(Disconnect(A));
  Change([](TBridgeSettings& S) { S.LogConnections = false; });
  TBridgeClient* B = Connect("127.0.0.3");
  ASSERT_TRUE(B);
  ASSERT_TRUE(Disconnect(B));
  PressStop();

  const std::string PortText = std::to_string(this->Port);
  const QString Log = QString::fromLatin1(ReadWholeFile(Temp.File("activity.log")));
  // Anchored with \A and \z, the log must hold exactly these two records, each framed in CRLF,
  // with a bracketed part of any text free of brackets and line breaks. B's visit made after the
  // box was cleared adds nothing.
  const QRegularExpression Records(QString::fromStdString(
      "\\A\\r\\nClient connected 127\\.0\\.0\\.2:" + PortText + " \\([^()\\r\\n]+\\)\\r\\n" +
      "\\r\\nClient disconnected 127\\.0\\.0\\.2:" + PortText + " \\([^()\\r\\n]+\\)\\r\\n\\z"));
  EXPECT_TRUE(Records.match(Log).hasMatch()) << Log.toStdString();
}

}  // namespace
