// The bridge's activity log: the writing routine, the file taken from the
// program's folder, and opening and closing around a session.

#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>

#include <string>

#include "log/logfile.h"
#include "tests/bridge/log_fixture.h"

using namespace quillan;

namespace {

using WriteRecordTest = TBridgeLogTest;

TEST_F(WriteRecordTest, AppendsTheRecordUnchangedAndSwitchesToLong) {
  WriteWholeFile(LogPath(), "before");
  StartLog();
  SetStampStyle(TStampStyle::Short);
  const std::string Record("\r\nraw \0\xff\x80 bytes", 16);
  Bridge.WriteRecord(Record);
  EXPECT_EQ(StampStyle(), TStampStyle::Long);
  Bridge.WriteRecord("PS=1\r");
  EXPECT_EQ(StopLog(), "before" + Record + "PS=1\r");
  EXPECT_FALSE(Bridge.Log().IsOpen());
}

TEST_F(WriteRecordTest, DropsRecordsWhileNoLogIsOpenAndKeepsTheStyle) {
  SetStampStyle(TStampStyle::Short);
  Bridge.WriteRecord("\r\nClient connected 127.0.0.1:23 (03/07 9:05)\r\n");
  EXPECT_EQ(StampStyle(), TStampStyle::Short);
  // After "Stop" as well.
  StartLog();
  Bridge.WriteRecord("kept");
  EXPECT_EQ(StopLog(), "kept");
  SetStampStyle(TStampStyle::Short);
  Bridge.WriteRecord("dropped");
  EXPECT_EQ(StampStyle(), TStampStyle::Short);
  EXPECT_EQ(ReadWholeFile(LogPath()), "kept");
}

// Records reach the file in 128-byte blocks while the session runs; the
// rest arrives at "Stop".
TEST_F(WriteRecordTest, RecordsReachTheFileInBlocksAndTheRestAtStop) {
  StartLog();
  const std::string Record = "\r\nClient connected 127.0.0.1:23 (03/07/24 9:05:03)\r\n";  // 52 bytes
  std::string All;
  for (int I = 0; I < 5; ++I) {
    Bridge.WriteRecord(Record);
    All += Record;
    EXPECT_EQ(ReadWholeFile(LogPath()), All.substr(0, All.size() / 128 * 128));
  }
  EXPECT_EQ(StopLog(), All);
}

using SessionLogFileTest = TBridgeLogTest;

// A relative name is taken from the program's folder at session start,
// wherever the process was started from, and the process's current
// directory is never changed.
TEST_F(SessionLogFileTest, RelativeNameIsTakenFromTheProgramFolder) {
  const QString StartDir = QDir::currentPath();
  UseLogFile("chosen.txt");
  Bridge.OpenLogFile();
  ASSERT_TRUE(Bridge.Log().IsOpen());
  Bridge.WriteRecord("here");
  Bridge.CloseLogFile();
  EXPECT_EQ(ReadWholeFile(Temp.File("chosen.txt")), "here");
  EXPECT_FALSE(QFileInfo::exists(StartDir + "/chosen.txt"));
  EXPECT_EQ(QDir::currentPath(), StartDir);
}

// Logging switched off (the name cleared): the next session start opens
// nothing and records go nowhere.
TEST_F(SessionLogFileTest, NoFileNameSwitchesLoggingOff) {
  UseLogFile("log.txt");
  UseLogFile("");
  Bridge.OpenLogFile();
  EXPECT_FALSE(Bridge.Log().IsOpen());
  Bridge.WriteRecord("nothing");
  EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(LogPath())));
}

// A name in a missing folder or naming a folder: logging stays off, quietly,
// and every writer goes on working.
TEST_F(SessionLogFileTest, UnopenableFileLeavesLoggingOff) {
  LogErrors();
  for (const std::string& Name : {std::string("missing/log.txt"), Temp.Path(), std::string("/proc/no-such/x")}) {
    UseLogFile(Name);
    Bridge.OpenLogFile();
    EXPECT_FALSE(Bridge.Log().IsOpen()) << Name;
    Bridge.WriteRecord("lost");
    Bridge.SocketError(10054, "Connection reset by peer");
    Bridge.CloseLogFile();
    EXPECT_FALSE(Bridge.Log().IsOpen());
  }
  EXPECT_EQ(Bridge.Figures().ErrorCount, 3);
  EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(Temp.File("missing"))));
}

// The number of this process's handles on Path.
int HandlesOn(const std::string& Path) {
  const QString Target = QFileInfo(QString::fromStdString(Path)).canonicalFilePath();
  int Count = 0;
  for (const QFileInfo& Entry : QDir(QStringLiteral("/proc/self/fd")).entryInfoList(QDir::Files | QDir::System))
    if (Entry.symLinkTarget() == Target) ++Count;
  return Count;
}

// The bridge comes up again while the log is open (the serial port was
// reopened): the open log is kept, with its buffered records and one handle.
TEST_F(SessionLogFileTest, SessionStartWithTheLogOpenKeepsIt) {
  StartLog();
  const std::string First(100, 'a');
  Bridge.WriteRecord(First);
  Bridge.OpenLogFile();
  EXPECT_TRUE(Bridge.Log().IsOpen());
  EXPECT_EQ(HandlesOn(LogPath()), 1);
  const std::string Second(100, 'b');
  Bridge.WriteRecord(Second);
  EXPECT_EQ(ReadWholeFile(LogPath()), (First + Second).substr(0, 128));
  EXPECT_EQ(StopLog(), First + Second);
  EXPECT_EQ(HandlesOn(LogPath()), 0);
}

// While one program logs to the file, another writer cannot open it; the
// first keeps logging.
TEST_F(SessionLogFileTest, FileHeldByAnotherWriterIsNotOpened) {
  TLogFile Other;
  ASSERT_TRUE(Other.Open(LogPath()));
  UseLogFile("log.txt");
  Bridge.OpenLogFile();
  EXPECT_FALSE(Bridge.Log().IsOpen());
  Bridge.WriteRecord("refused");
  Other.Write("owner");
  Other.Close();
  EXPECT_EQ(ReadWholeFile(LogPath()), "owner");
}

}  // namespace
