// The log file stream: appending, the 128-byte blocks, refused opens, the
// lock against a second writer, failing writes said on standard error, and
// where a log name puts the file.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <QDir>
#include <QFileInfo>

#include "log/logfile.h"
#include "platform/journal.h"
#include "tests/support/names.h"
#include "tests/support/files.h"
#include "tests/support/tempdir.h"

using namespace quillan;

namespace {

// A record of Length bytes of every value, zero included, starting at Seed.
std::string Bytes(size_t Length, int Seed) {
  std::string Result;
  for (size_t I = 0; I < Length; ++I) Result += static_cast<char>((Seed + I) % 256);
  return Result;
}

// The descriptor flags of this process's handle on Path, or -1 without one.
int HandleFlagsFor(const std::string& Path) {
  const QString Target = QFileInfo(QString::fromStdString(Path)).canonicalFilePath();
  int Flags = -1;
  for (const QFileInfo& Entry : QDir(QStringLiteral("/proc/self/fd")).entryInfoList(QDir::Files | QDir::System)) {
    if (Entry.symLinkTarget() != Target) continue;
    Flags = ::fcntl(Entry.fileName().toInt(), F_GETFD);
  }
  return Flags;
}

TEST(LogFileTest, ContinuesAnExistingFile) {
  TTempDir Dir;
  const std::string Path = Dir.File("bridge.txt");
  WriteWholeFile(Path, "earlier session\r\n");
  TLogFile Log;
  ASSERT_TRUE(Log.Open(Path));
  Log.Write("\r\nCOM port opened (03/07/24 9:05:03)\r\n");
  Log.Close();
  EXPECT_EQ(ReadWholeFile(Path), "earlier session\r\n\r\nCOM port opened (03/07/24 9:05:03)\r\n");
}

TEST(LogFileTest, CreatesAMissingFileWithCloseOnExec) {
  TTempDir Dir;
  const std::string Path = Dir.File("new.txt");
  TLogFile Log;
  ASSERT_TRUE(Log.Open(Path));
  EXPECT_TRUE(QFileInfo::exists(QString::fromStdString(Path)));
  const int Flags = HandleFlagsFor(Path);
  ASSERT_NE(Flags, -1);
  EXPECT_TRUE(Flags & FD_CLOEXEC);
  Log.Close();
  EXPECT_EQ(HandleFlagsFor(Path), -1);
  EXPECT_EQ(ReadWholeFile(Path), "");
}

// Each step writes one record; the file then holds the prefix plus every
// whole 128-byte block so far, and the rest only after Close.
struct BlockCase {
  const char* Name;
  std::vector<size_t> Records;
};

void PrintTo(const BlockCase& Case, std::ostream* Out) { *Out << Case.Name; }

const BlockCase kBlockCases[] = {
    {"SmallRecordsStayBuffered", {10, 20, 30}},
    {"ExactlyOneBlock", {128}},
    {"FillsAcrossRecords", {100, 28, 1}},
    {"LongRecordGoesInBlocks", {300}},
    {"TopsUpThenBlocks", {50, 500, 7, 77}},
    {"EmptyRecords", {0, 5, 0}},
};

class LogFileBlockTest : public ::testing::TestWithParam<BlockCase> {};

TEST_P(LogFileBlockTest, ReachesTheFileInBlocks) {
  TTempDir Dir;
  const std::string Path = Dir.File("log.txt");
  const std::string Prefix = "kept";
  WriteWholeFile(Path, Prefix);
  TLogFile Log;
  ASSERT_TRUE(Log.Open(Path));
  std::string All;
  int Seed = 0;
  for (size_t Length : GetParam().Records) {
    const std::string Record = Bytes(Length, Seed += 37);
    Log.Write(Record);
    All += Record;
    const size_t Written = All.size() / TLogFile::BufferSize * TLogFile::BufferSize;
    EXPECT_EQ(ReadWholeFile(Path), Prefix + All.substr(0, Written)) << "after " << All.size() << " bytes";
  }
  Log.Close();
  EXPECT_EQ(ReadWholeFile(Path), Prefix + All);
}

INSTANTIATE_TEST_SUITE_P(Blocks, LogFileBlockTest, ::testing::ValuesIn(kBlockCases),
                         CaseName());

TEST(LogFileTest, RefusesWhatCannotBeOpened) {
  TTempDir Dir;
  QDir().mkpath(QString::fromStdString(Dir.File("dir")));
  for (const std::string& Path : {Dir.File("missing/log.txt"), Dir.Path(), Dir.File("dir"), std::string()}) {
    TLogFile Log;
    EXPECT_FALSE(Log.Open(Path)) << Path;
    EXPECT_FALSE(Log.IsOpen());
    Log.Write(Bytes(300, 1));
    Log.Close();
  }
  EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(Dir.File("missing"))));
}

// A second writer (another instance logging to the same file) is refused
// while the first holds the file, and gets it once the first has closed.
TEST(LogFileTest, SecondWriterIsRefusedUntilClose) {
  TTempDir Dir;
  const std::string Path = Dir.File("shared.txt");
  TLogFile First;
  TLogFile Second;
  ASSERT_TRUE(First.Open(Path));
  EXPECT_FALSE(Second.Open(Path));
  First.Write("first");
  First.Close();
  ASSERT_TRUE(Second.Open(Path));
  Second.Write("second");
  Second.Close();
  EXPECT_EQ(ReadWholeFile(Path), "firstsecond");
}

// A device that fails every write: records are lost and the log stays open.
// One warning names the file and the reason; the later failures add nothing,
// and the close says how much was lost.
TEST(LogFileTest, FailingWritesAreReportedOnceAndTheLossAtClose) {
  TLogFile Log;
  if (!Log.Open("/dev/full")) {
    GTEST_SKIP() << "/dev/full not available";
  }
  SetJournalLines(true);
  testing::internal::CaptureStderr();
  Log.Write(Bytes(1000, 3));  // 896 bytes in whole blocks fail, 104 wait
  EXPECT_TRUE(Log.IsOpen());
  Log.Write(Bytes(10, 4));
  Log.Write(Bytes(200, 5));  // 256 bytes fail
  Log.Close();               // the last 58 fail
  EXPECT_FALSE(Log.IsOpen());
  const std::string Lines = testing::internal::GetCapturedStderr();
  SetJournalLines(false);
  EXPECT_EQ(Lines,
            "<4>Cannot write to /dev/full: No space left on device; what is written to it is lost until writing "
            "works again\n"
            "<4>Closed /dev/full while writing to it failed; 1210 bytes were lost\n");
}

// Writes that fail for a while and then work again (a file size limit,
// lowered and raised in a child process): one line when they start failing,
// one when they work again with the count of bytes lost in between. What was
// written before and after is in the file.
TEST(LogFileTest, WritesThatWorkAgainSayHowMuchWasLost) {
  TTempDir Dir;
  const std::string Path = Dir.File("limited.txt");
  const std::string Errors = Dir.File("stderr.txt");
  constexpr size_t Block = TLogFile::BufferSize;
  const pid_t Child = fork();
  ASSERT_GE(Child, 0);
  if (Child == 0) {
    const int Err = ::open(Errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (Err < 0 || ::dup2(Err, STDERR_FILENO) < 0) _exit(10);
    SetJournalLines(false);
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit Limit{};
    ::getrlimit(RLIMIT_FSIZE, &Limit);
    const rlim_t Unlimited = Limit.rlim_cur;
    Limit.rlim_cur = 4 * Block;
    if (::setrlimit(RLIMIT_FSIZE, &Limit) != 0) _exit(11);
    TLogFile Log;
    if (!Log.Open(Path)) _exit(12);
    Log.Write(Bytes(4 * Block, 1));  // up to the limit
    Log.Write(Bytes(3 * Block, 2));  // lost
    Log.Write(Bytes(Block, 3));      // lost
    Limit.rlim_cur = Unlimited;
    if (::setrlimit(RLIMIT_FSIZE, &Limit) != 0) _exit(13);
    Log.Write(Bytes(Block, 4));
    Log.Close();
    _exit(0);
  }
  int Status = 0;
  ASSERT_EQ(::waitpid(Child, &Status, 0), Child);
  ASSERT_TRUE(WIFEXITED(Status));
  ASSERT_EQ(WEXITSTATUS(Status), 0);
  EXPECT_EQ(ReadWholeFile(Errors),
            "Cannot write to " + Path + ": File too large; what is written to it is lost until writing works again\n"
            "Writing to " + Path + " works again; 512 bytes were lost\n");
  EXPECT_TRUE(ReadWholeFile(Path) == Bytes(4 * Block, 1) + Bytes(Block, 4));
}

// A log name stands for a file beside the program unless it is absolute.
struct PathCase {
  const char* Name;
  const char* AppDir;
  const char* FileName;
  const char* Expected;
};

void PrintTo(const PathCase& Case, std::ostream* Out) { *Out << Case.Name; }

const PathCase kPathCases[] = {
    {"Relative", "/opt/quillan/", "log.txt", "/opt/quillan/log.txt"},
    {"RelativeSubfolder", "/opt/quillan/", "logs/a.pcapng", "/opt/quillan/logs/a.pcapng"},
    {"DotDot", "/opt/quillan/", "../log.txt", "/opt/quillan/../log.txt"},
    {"Absolute", "/opt/quillan/", "/var/log/q.txt", "/var/log/q.txt"},
    {"Empty", "/opt/quillan/", "", ""},
    {"NoAppDir", "", "log.txt", "log.txt"},
};

class LogFilePathTest : public ::testing::TestWithParam<PathCase> {};

TEST_P(LogFilePathTest, ResolvesAgainstTheProgramFolder) {
  EXPECT_EQ(LogFilePath(GetParam().AppDir, GetParam().FileName), GetParam().Expected);
}

INSTANTIATE_TEST_SUITE_P(Names, LogFilePathTest, ::testing::ValuesIn(kPathCases), CaseName());

}  // namespace
