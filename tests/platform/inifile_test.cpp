// The settings file: profile-style reading, conversion of integers, editing in
// place and the atomic save.
#include "platform/application.h"
#include "platform/inifile.h"
#include "tests/support/files.h"
#include "tests/support/tempdir.h"

#include <QDir>
#include <gtest/gtest.h>

#include <climits>
#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace quillan;

namespace {

// ---------------------------------------------------------------- conversion

struct IntCase {
  // The whole text handed to ProfileToInt, with any sign or "0x" prefix included.
  const char* Text;
  // Whether ProfileToInt reports success; when false, the test expects the output variable to keep
  // its earlier value.
  bool Converts;
  // Expected result; only checked when Converts is true, so zero merely fills the slot in refused
  // cases.
  int Value;
};

// Decimal text may carry a sign and leading zeros and reaches exactly INT_MIN and INT_MAX.
// Hexadecimal takes either prefix case and up to eight digits as a bit pattern, so "0xFFFFFFFF"
// reads as -1 while the nine-digit "0x100000000" is refused. Any trailing character, a bare prefix
// or sign, a signed hex number, or a value one past a limit refuses the whole text.
const IntCase kIntCases[] = {
    {"0", true, 0},
    {"12", true, 12},
    {"007", true, 7},
    {"-5", true, -5},
    {"+5", true, 5},
    {"2147483647", true, INT_MAX},
    {"-2147483648", true, INT_MIN},
    {"0x20", true, 32},
    {"0X1f", true, 31},
    {"0x7FFFFFFF", true, INT_MAX},
    {"0xFFFFFFFF", true, -1},  // 32-bit hex gives the bit pattern
    {"0x0", true, 0},
    {"", false, 0},
    {"0x", false, 0},
    {"0X", false, 0},
    {"0xg", false, 0},
    {"0x100000000", false, 0},
    {"-0x10", false, 0},
    {"x20", false, 0},
    {"$20", false, 0},
    {"abc", false, 0},
    {"12abc", false, 0},
    {"1 2", false, 0},
    {"1.5", false, 0},
    {"-", false, 0},
    {"+", false, 0},
    {"2147483648", false, 0},
    {"-2147483649", false, 0},
    {"99999999999999999999999", false, 0},
};

class ProfileToIntTest : public ::testing::TestWithParam<IntCase> {};

TEST_P(ProfileToIntTest, ConvertsWholeTextOrNothing) {
  const IntCase& C = GetParam();
  // 12345 is a number no case yields, so a refused text that still wrote to Value shows as a
  // failure.
  int Value = 12345;
  EXPECT_EQ(ProfileToInt(C.Text, Value), C.Converts) << '"' << C.Text << '"';
  EXPECT_EQ(Value, C.Converts ? C.Value : 12345) << '"' << C.Text << '"';
}

// No name generator is given, so the instances are numbered; the quoted text in each message tells
// which case failed.
INSTANTIATE_TEST_SUITE_P(Texts, ProfileToIntTest, ::testing::ValuesIn(kIntCases));

// ------------------------------------------------------------------- reading

// One line of a [General] section (or a whole text when it has a '[') and what
// reading the key "Port" gives.
struct ReadCase {
  // One line that the test places under an added "[General]" header, or a whole file when it holds
  // a '['.
  const char* Content;
  bool Exists;
  const char* Text;  // ReadString with default "dflt"
  // -7 is expected both when the key is absent and when the text does not convert whole, as with
  // "12abc" or "a b".
  int Integer;       // ReadInteger with default -7
};

// Key and section names match regardless of case, and spaces and tabs around the key and value are
// trimmed. One matching pair of quotes is stripped, so "\"\"\"" leaves a single quote and a lone
// quote stays as it is. The first of two equal keys wins. The last case puts Port before any
// section, where it does not count.
const ReadCase kReadCases[] = {
    {"Port=23", true, "23", 23},
    {"  port  =  23  ", true, "23", 23},
    {"PORT\t=\t0x20\t", true, "0x20", 32},
    {"Port=", true, "", -7},
    {"Port=   ", true, "", -7},
    {"Port=\"42\"", true, "42", 42},
    {"Port=' 42 '", true, " 42 ", -7},
    {"Port=\"a b\"", true, "a b", -7},
    {"Port=\"x'", true, "\"x'", -7},
    {"Port=\"", true, "\"", -7},
    {"Port=\"\"\"", true, "\"", -7},
    {"Port=a=b", true, "a=b", -7},
    {"Port=12abc", true, "12abc", -7},
    {"Port=\xE9t\xE9", true, "\xE9t\xE9", -7},
    {";Port=9", false, "dflt", -7},
    {"Port", false, "dflt", -7},
    {"Ports=9", false, "dflt", -7},
    {"Port=1\nPort=2", true, "1", 1},
    {"[Other]\nPort=5\n[General]\nX=1", false, "dflt", -7},
    {"[Other]\nPort=5\n[general]\nport=6", true, "6", 6},
    {"[ GENERAL ]  ; settings\nPort=7", true, "7", 7},
    {"\xEF\xBB\xBF[General]\nPort=8", true, "8", 8},
    {"Port=9\n[General]", false, "dflt", -7},
};

class IniReadTest : public ::testing::TestWithParam<ReadCase> {
protected:
  TTempDir Dir;
};

TEST_P(IniReadTest, ReadsLikeProfileFunctions) {
  const ReadCase& C = GetParam();
  const std::string Content = C.Content;
  // Each case runs twice, with LF and with CR LF line ends, so a CR must never end up in a value.
  for (const char* Ending : {"\n", "\r\n"}) {
    // The header is added only when Content has no '['; the multi-section cases bring their own.
    std::string Text = Content.find('[') == std::string::npos ? "[General]\n" + Content : Content;
    std::string File;
    // Every '\n' in the text, including those inside multi-line cases, becomes the chosen ending.
    for (char Ch : Text) File += Ch == '\n' ? std::string(Ending) : std::string(1, Ch);
    // The final line gets an ending too, like the others.
    WriteWholeFile(Dir.File("q.ini"), File + Ending);
    const TIniFile Ini(Dir.File("q.ini"));
    SCOPED_TRACE(std::string("content: ") + C.Content + (Ending[0] == '\r' ? " (CR LF)" : " (LF)"));
    EXPECT_EQ(Ini.ValueExists("General", "Port"), C.Exists);
    EXPECT_EQ(Ini.ReadString("General", "Port", "dflt"), C.Text);
    EXPECT_EQ(Ini.ReadInteger("General", "Port", -7), C.Integer);
  }
}

INSTANTIATE_TEST_SUITE_P(Lines, IniReadTest, ::testing::ValuesIn(kReadCases));

// A fresh temporary folder per test, with q.ini inside it as the usual file path.
class IniFileTest : public ::testing::Test {
protected:
  std::string Path() const { return Dir.File("q.ini"); }
  TTempDir Dir;
};

// A file that does not exist reads like an empty one: every read returns its default, ReadSection
// yields nothing, and nothing throws.
TEST_F(IniFileTest, MissingFileGivesDefaults) {
  const TIniFile Ini(Dir.File("absent.ini"));
  EXPECT_FALSE(Ini.ValueExists("General", "Top"));
  EXPECT_EQ(Ini.ReadString("General", "Port", "23"), "23");
  EXPECT_EQ(Ini.ReadInteger("General", "Top", 10), 10);
  EXPECT_TRUE(Ini.ReadBool("General", "Hidden", true));
  EXPECT_TRUE(Ini.ReadSection("General").empty());
}

// ReadBool goes through integer reading: any nonzero integer is true and "0x0" is false. Text that
// is not an integer ("yes", "true", empty) gives the default rather than a guess.
TEST_F(IniFileTest, BooleansAreIntegersWithOneOrZeroDefault) {
  WriteWholeFile(Path(),
                 "[General]\nA=1\nB=0\nC=2\nD=-1\nE=yes\nF=\nG=0x0\nH=true\n");
  const TIniFile Ini(Path());
  EXPECT_TRUE(Ini.ReadBool("General", "A", false));
  EXPECT_FALSE(Ini.ReadBool("General", "B", true));
  EXPECT_TRUE(Ini.ReadBool("General", "C", false));
  EXPECT_TRUE(Ini.ReadBool("General", "D", false));
  // Each key is tried with both defaults, which shows the result follows the default and is no
  // fixed value.
  for (const char* Key : {"E", "F", "H", "Missing"}) {
    EXPECT_TRUE(Ini.ReadBool("General", Key, true)) << Key;
    EXPECT_FALSE(Ini.ReadBool("General", Key, false)) << Key;
  }
  EXPECT_FALSE(Ini.ReadBool("General", "G", true));
}

// A value longer than 2047 characters is refused whole, never cut: a cut
// value could name another device or file. ReadSection gives it whole, for
// the settings reader to refuse in words.
TEST_F(IniFileTest, TextsLongerThan2047CharactersAreRefusedNotCut) {
  // The sizes sit around the limit: 3000 and 2048 are over it, 2047 is at it. The quoted value
  // with 2047 characters inside (2049 with its quotes) is still read, so the quotes do not count
  // toward the limit.
  const std::string Long(3000, 'x');
  const std::string Exact(2047, 'y');
  const std::string Quoted = "\"" + std::string(2048, 'z') + "\"";
  const std::string QuotedExact = "\"" + std::string(2047, 'q') + "\"";
  // Number has 2101 digits and so falls back to its default. After follows the long lines to show
  // that reading picks up again at the next line. The Ports value is 2050 characters long.
  WriteWholeFile(Path(), "[General]\nLong=" + Long + "\nExact=" + Exact + "\nQuoted=" + Quoted +
                             "\nQuotedExact=" + QuotedExact + "\nNumber=1" + std::string(2100, '0') +
                             "\nAfter=1\n[Ports]\nCOM1=/dev/ttyS1" + std::string(2040, '/') + "\n");
  const TIniFile Ini(Path());
  EXPECT_EQ(Ini.ReadString("General", "Long", "default"), "default");
  EXPECT_EQ(Ini.ReadString("General", "Exact", ""), Exact);
  EXPECT_EQ(Ini.ReadString("General", "Quoted", "default"), "default");
  EXPECT_EQ(Ini.ReadString("General", "QuotedExact", ""), std::string(2047, 'q'));
  EXPECT_EQ(Ini.ReadInteger("General", "Number", 7), 7);
  // A refused value still counts as present: the key exists even though ReadString gives the
  // default.
  EXPECT_TRUE(Ini.ValueExists("General", "Long"));
  EXPECT_EQ(Ini.ReadInteger("General", "After", 0), 1);
  // ReadSection hands over the 2050-character value uncut, unlike ReadString.
  const auto Ports = Ini.ReadSection("Ports");
  ASSERT_EQ(Ports.size(), 1u);
  EXPECT_EQ(Ports[0].second, "/dev/ttyS1" + std::string(2040, '/'));
}

// "ports" finds "[Ports]". The comment line and the line without '=' are skipped, and the second
// COM1 is dropped. Quotes are stripped, an empty value is still listed, and each key keeps the
// spelling it has in the file.
TEST_F(IniFileTest, ReadSectionListsKeysInFileOrderFirstOccurrenceWins) {
  WriteWholeFile(Path(),
                 "[Ports]\r\n; devices\r\nCOM1 = /dev/ttyUSB0\r\ncom3=\"/dev/my port\"\r\n"
                 "junk line\r\nCOM1=/dev/other\r\nCOM2=\r\n[General]\r\nTop=1\r\n");
  const TIniFile Ini(Path());
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(Ini.ReadSection("ports"),
            (Pairs{{"COM1", "/dev/ttyUSB0"}, {"com3", "/dev/my port"}, {"COM2", ""}}));
  EXPECT_TRUE(Ini.ReadSection("Absent").empty());
}

// ------------------------------------------------------------------- writing

// The round trip keeps everything it does not touch: comments, blank lines,
// foreign sections, the spelling of names and the file's line ends.
class IniRoundTripTest : public ::testing::TestWithParam<const char*> {
protected:
  // Turns '\n' into the ending of this run, so one expected text serves both LF and CR LF files.
  std::string WithEnding(const std::string& Text) const {
    std::string Result;
    for (char Ch : Text) Result += Ch == '\n' ? std::string(GetParam()) : std::string(1, Ch);
    return Result;
  }
  TTempDir Dir;
};

// A write to an existing key matches it regardless of case and keeps the file's spelling, but
// drops the spaces around '=' ("top = 5" becomes "top=-20"). New keys go after the section's last
// key, ahead of the blank line and comment before the next section. A new section is added at the
// end after a blank line.
TEST_P(IniRoundTripTest, EditsInPlaceAndKeepsTheRest) {
  const std::string Path = Dir.File("q.ini");
  WriteWholeFile(Path, WithEnding(
                           "; Quillan settings\n"
                           "[general]\n"
                           "top = 5\n"
                           "; the message below was added by hand\n"
                           "AccessDeniedMsg=Wait, please.\n"
                           "Port=23\n"
                           "\n"
                           "; serial devices\n"
                           "[Ports]\n"
                           "COM1=/dev/ttyUSB0\n"
                           "[Extra]\n"
                           "Unknown=kept\n"));
  TIniFile Ini(Path);
  Ini.WriteInteger("GENERAL", "Top", -20);
  Ini.WriteString("General", "Port", "2323");
  Ini.WriteBool("General", "Hidden", true);
  Ini.WriteString("General", "File", "/var/log/q.txt");
  Ini.WriteInteger("Fresh", "Count", 3);
  Ini.UpdateFile();
  EXPECT_EQ(ReadWholeFile(Path), WithEnding(
                                     "; Quillan settings\n"
                                     "[general]\n"
                                     "top=-20\n"
                                     "; the message below was added by hand\n"
                                     "AccessDeniedMsg=Wait, please.\n"
                                     "Port=2323\n"
                                     "Hidden=1\n"
                                     "File=/var/log/q.txt\n"
                                     "\n"
                                     "; serial devices\n"
                                     "[Ports]\n"
                                     "COM1=/dev/ttyUSB0\n"
                                     "[Extra]\n"
                                     "Unknown=kept\n"
                                     "\n"
                                     "[Fresh]\n"
                                     "Count=3\n"));

  // A second reader confirms that the edited values and the untouched ones both read back.
  const TIniFile Again(Path);
  EXPECT_EQ(Again.ReadInteger("General", "Top", 0), -20);
  EXPECT_EQ(Again.ReadString("General", "AccessDeniedMsg", ""), "Wait, please.");
  EXPECT_EQ(Again.ReadString("Ports", "COM1", ""), "/dev/ttyUSB0");
}

// The two instances are named after the first character of their ending.
INSTANTIATE_TEST_SUITE_P(LineEnds, IniRoundTripTest, ::testing::Values("\n", "\r\n"),
                         [](const auto& Info) { return std::string(Info.param[0] == '\r' ? "CrLf" : "Lf"); });

// A new file gets LF ends and keys in the order written. False is saved as 0, and an empty string
// as "Port=", which still exists when read back.
TEST_F(IniFileTest, WritesANewFileAndReadsItBack) {
  TIniFile Ini(Path());
  Ini.WriteInteger("General", "Top", 10);
  Ini.WriteInteger("General", "COMPort", -1);
  Ini.WriteString("General", "Port", "");
  Ini.WriteBool("General", "Connect", false);
  Ini.UpdateFile();
  EXPECT_EQ(ReadWholeFile(Path()), "[General]\nTop=10\nCOMPort=-1\nPort=\nConnect=0\n");
  const TIniFile Again(Path());
  EXPECT_EQ(Again.ReadInteger("General", "COMPort", 0), -1);
  EXPECT_TRUE(Again.ValueExists("General", "Port"));
  EXPECT_FALSE(Again.ReadBool("General", "Connect", true));
}

// Reading back gives only the text before the first line break; nothing after it turns up as a key
// or section.
TEST_F(IniFileTest, ValueWithALineBreakCannotAddLines) {
  TIniFile Ini(Path());
  Ini.WriteString("General", "File", "/tmp/a\nConnect=1\r\n[Ports]\nCOM1=/dev/sda");
  Ini.UpdateFile();
  const TIniFile Again(Path());
  EXPECT_EQ(Again.ReadString("General", "File", ""), "/tmp/a");
  EXPECT_FALSE(Again.ValueExists("General", "Connect"));
  EXPECT_FALSE(Again.ValueExists("Ports", "COM1"));
}

// ---------------------------------------------------------------- atomic save

TEST_F(IniFileTest, SaveIntoMissingFolderThrows) {
  // None of the path's folders exist, and UpdateFile reports this by throwing.
  TIniFile Ini(Dir.File("no/such/folder/q.ini"));
  Ini.WriteInteger("General", "Top", 1);
  EXPECT_THROW(Ini.UpdateFile(), Exception);
}

TEST_F(IniFileTest, SaveOverADirectoryThrowsAndLeavesItAndNoTemporaryFile) {
  // A folder holding a file sits where the settings file should go; the save must neither replace
  // it nor empty it.
  ASSERT_TRUE(QDir().mkpath(QString::fromStdString(Path())));
  WriteWholeFile(Path() + "/inside", "x");
  TIniFile Ini(Path());
  Ini.WriteInteger("General", "Top", 1);
  EXPECT_THROW(Ini.UpdateFile(), Exception);
  EXPECT_EQ(ReadWholeFile(Path() + "/inside"), "x");
  // Hidden entries are listed too, so a temporary file left behind by the failed save would show
  // here.
  EXPECT_EQ(QDir(QString::fromStdString(Dir.Path())).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
            QStringList{"q.ini"});
}

// A write that fails half-way (here: the file size limit of the process) must
// leave the old file whole and no temporary file behind. Runs in a child so
// the limit does not touch the test process; root ignores folder permissions,
// so this is the dependable way to make a write fail.
TEST_F(IniFileTest, FailedWriteLeavesTheOldFileWhole) {
  // The trailing comment line shows that the old text survives byte for byte.
  const std::string Old = "[General]\nTop=5\n; keep me\n";
  WriteWholeFile(Path(), Old);
  const pid_t Child = fork();
  ASSERT_GE(Child, 0);
  if (Child == 0) {
    // Ignoring SIGXFSZ makes an over-limit write fail with an error instead of ending the child.
    signal(SIGXFSZ, SIG_IGN);
    // A 64-byte limit is smaller than the 1000-character value, so writing the new content must
    // fail part way.
    const rlimit Limit{64, 64};
    setrlimit(RLIMIT_FSIZE, &Limit);
    TIniFile Ini(Path());
    Ini.WriteString("General", "File", std::string(1000, 'f'));
    try {
      Ini.UpdateFile();
    } catch (const Exception&) {
      // The exit code tells the parent the outcome: 0 if UpdateFile threw, 1 if it returned. _exit
      // skips the forked copy's atexit handlers and stdio buffers.
      _exit(0);
    }
    _exit(1);
  }
  int Status = 0;
  ASSERT_EQ(waitpid(Child, &Status, 0), Child);
  // A child ended by a signal instead of an exit fails here.
  ASSERT_TRUE(WIFEXITED(Status));
  EXPECT_EQ(WEXITSTATUS(Status), 0) << "UpdateFile did not throw";
  EXPECT_EQ(ReadWholeFile(Path()), Old);
  EXPECT_EQ(QDir(QString::fromStdString(Dir.Path())).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
            QStringList{"q.ini"});
}

TEST_F(IniFileTest, SaveKeepsPermissionsAndWritesThroughASymlink) {
  const std::string Target = Dir.File("real.ini");
  WriteWholeFile(Target, "[General]\nTop=5\n");
  // The mode is checked after the save, so a replacement file made with default permissions would
  // show.
  ASSERT_EQ(chmod(Target.c_str(), 0600), 0);
  ASSERT_EQ(symlink(Target.c_str(), Path().c_str()), 0);
  TIniFile Ini(Path());
  Ini.WriteInteger("General", "Top", 6);
  Ini.UpdateFile();
  struct stat Info {};
  // lstat looks at the name itself, which must still be a link and not a regular file put in its
  // place.
  ASSERT_EQ(lstat(Path().c_str(), &Info), 0);
  EXPECT_TRUE(S_ISLNK(Info.st_mode));
  // stat follows the link to the target, which must hold both the old mode and the new content.
  ASSERT_EQ(stat(Target.c_str(), &Info), 0);
  EXPECT_EQ(Info.st_mode & 07777, 0600u);
  EXPECT_EQ(ReadWholeFile(Target), "[General]\nTop=6\n");
}

}  // namespace
