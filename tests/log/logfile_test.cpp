// The log file stream: appending, the 128-byte blocks, refused opens, the
// lock against a second writer, and where a log name puts the file.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <QDir>
#include <QFileInfo>

#include "log/logfile.h"
#include "tests/support/names.h"
#include "tests/support/files.h"
#include "tests/support/tempdir.h"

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

// A device that fails every write: records are lost, nothing else happens.
TEST(LogFileTest, FailedWritesAreSilent) {
  TLogFile Log;
  if (!Log.Open("/dev/full")) GTEST_SKIP() << "/dev/full not available";
  Log.Write(Bytes(1000, 3));
  EXPECT_TRUE(Log.IsOpen());
  Log.Write(Bytes(10, 4));
  Log.Close();
  EXPECT_FALSE(Log.IsOpen());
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
