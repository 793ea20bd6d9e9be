// The activity log on the window: the writing routine, the file choice and
// caption, and opening and closing around a session.

#include <QApplication>
#include <QFileDialog>
#include <QGroupBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

#include <QDir>
#include <QFileInfo>

#include "tests/log/form_fixture.h"
#include "tests/support/names.h"

namespace {

using LogniTextTest = LogForm;

TEST_F(LogniTextTest, AppendsTheRecordUnchangedAndSwitchesToLong) {
  WriteWholeFile(LogPath(), "before");
  StartLog();
  SetStampStyle(TStampStyle::Short);
  const std::string Record("\r\nraw \0\xff\x80 bytes", 16);
  Form.LogniText(Record);
  EXPECT_EQ(StampStyle(), TStampStyle::Long);
  Form.LogniText("PS=1\r");
  EXPECT_EQ(StopLog(), "before" + Record + "PS=1\r");
  EXPECT_FALSE(Form.Bridge.LogOpen);
}

TEST_F(LogniTextTest, DropsRecordsWhileNoLogIsOpenAndKeepsTheStyle) {
  SetStampStyle(TStampStyle::Short);
  Form.LogniText("\r\nClient connected 127.0.0.1:23 (03/07 9:05)\r\n");
  EXPECT_EQ(StampStyle(), TStampStyle::Short);
  // After "Stop" as well.
  StartLog();
  Form.LogniText("kept");
  EXPECT_EQ(StopLog(), "kept");
  SetStampStyle(TStampStyle::Short);
  Form.LogniText("dropped");
  EXPECT_EQ(StampStyle(), TStampStyle::Short);
  EXPECT_EQ(ReadWholeFile(LogPath()), "kept");
}

// Records reach the file in 128-byte blocks while the session runs; the
// rest arrives at "Stop".
TEST_F(LogniTextTest, RecordsReachTheFileInBlocksAndTheRestAtStop) {
  StartLog();
  const std::string Record = "\r\nClient connected 127.0.0.1:23 (03/07/24 9:05:03)\r\n";  // 52 bytes
  std::string All;
  for (int I = 0; I < 5; ++I) {
    Form.LogniText(Record);
    All += Record;
    EXPECT_EQ(ReadWholeFile(LogPath()), All.substr(0, All.size() / 128 * 128));
  }
  EXPECT_EQ(StopLog(), All);
}

struct CaptionCase {
  const char* Name;
  const char* FileName;
  const char* Caption;
};

void PrintTo(const CaptionCase& Case, std::ostream* Out) { *Out << Case.Name; }

const CaptionCase kCaptionCases[] = {
    {"NoFile", "", "Log to File"},
    {"BareName", "bridge.txt", "Log to File - bridge.txt"},
    {"AbsolutePath", "/var/log/quillan/bridge.txt", "Log to File - bridge.txt"},
    {"RelativePath", "logs/2024/bridge.log", "Log to File - bridge.log"},
    {"EndsWithSeparator", "logs/", "Log to File"},
    {"RootOnly", "/", "Log to File"},
    {"Blanks", "/srv/my logs/bridge log.txt", "Log to File - bridge log.txt"},
    {"Utf8Name", "/srv/Pr\xc3\xbc" "fung.txt", "Log to File - Pr\xc3\xbc" "fung.txt"},
};

class UpdateFileNameTest : public LogForm, public ::testing::WithParamInterface<CaptionCase> {};

TEST_P(UpdateFileNameTest, ShowsTheNamePart) {
  Form.SaveDialog1.FileName = GetParam().FileName;
  Form.UpdateFileName();
  EXPECT_EQ(Form.GroupBox5->title(), QString::fromUtf8(GetParam().Caption));
}

INSTANTIATE_TEST_SUITE_P(Names, UpdateFileNameTest, ::testing::ValuesIn(kCaptionCases),
                         CaseName());

using ChooseFileTest = LogForm;

// The dialog starts in the program's folder with the log file's settings; a
// relative name chosen there is taken from the program's folder at session
// start, and the process's current directory is never changed.
TEST_F(ChooseFileTest, ChoosesAFileFromTheProgramFolder) {
  const QString StartDir = QDir::currentPath();
  int Runs = 0;
  Form.SaveDialog1.OnExecute = [&](TSaveDialog& Dialog) {
    ++Runs;
    EXPECT_EQ(Dialog.InitialDir, Dir.Path());
    EXPECT_EQ(Dialog.Title, "Log to File");
    EXPECT_EQ(Dialog.Filter, "Text files (*.txt)|*.txt|Packet capture (*.pcapng)|*.pcapng|All files (*.*)|*.*");
    EXPECT_EQ(Dialog.DefaultExt, "txt");
    Dialog.FileName = "chosen.txt";
    return true;
  };
  Form.Button1->click();
  EXPECT_EQ(Runs, 1);
  EXPECT_EQ(Form.SaveDialog1.FileName, "chosen.txt");
  EXPECT_EQ(Form.GroupBox5->title(), "Log to File - chosen.txt");

  Form.OpenLogFile();
  ASSERT_TRUE(Form.Bridge.LogOpen);
  Form.LogniText("here");
  Form.CloseLogFile();
  EXPECT_EQ(ReadWholeFile(Dir.File("chosen.txt")), "here");
  EXPECT_FALSE(QFileInfo::exists(StartDir + "/chosen.txt"));
  EXPECT_EQ(QDir::currentPath(), StartDir);
}

struct PathCase {
  const char* Name;
  const char* AppDir;
  const char* FileName;
  const char* Expected;
};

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

TEST_F(ChooseFileTest, CancelKeepsThePreviousName) {
  Form.SaveDialog1.FileName = "/srv/old.txt";
  Form.SaveDialog1.OnExecute = [](TSaveDialog& Dialog) {
    Dialog.FileName = "/srv/typed-then-cancelled.txt";
    return false;
  };
  Form.Button1Click();
  EXPECT_EQ(Form.SaveDialog1.FileName, "/srv/old.txt");
  EXPECT_EQ(Form.GroupBox5->title(), "Log to File - old.txt");
}

// "x": the caption drops the name and the next session start opens nothing.
TEST_F(ChooseFileTest, DisableSwitchesLoggingOff) {
  Form.SaveDialog1.FileName = "log.txt";
  Form.UpdateFileName();
  Form.Button2->click();
  EXPECT_EQ(Form.SaveDialog1.FileName, "");
  EXPECT_EQ(Form.GroupBox5->title(), "Log to File");
  Form.OpenLogFile();
  EXPECT_FALSE(Form.Bridge.LogOpen);
  Form.LogniText("nothing");
  EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(LogPath())));
}

// The real dialog: set up for the log file and started in the program's
// folder; a name in a folder that does not exist is not taken, and a name
// without extension gets ".txt".
TEST_F(ChooseFileTest, RealDialogIsSetUpForTheLogFile) {
  int Round = 0;
  QTimer Answer;
  QObject::connect(&Answer, &QTimer::timeout, [&] {
    auto* Box = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
    if (!Box || !Box->isVisible()) return;
    auto* Typed = Box->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    ASSERT_NE(Typed, nullptr);
    if (Round++ == 0) {
      EXPECT_EQ(Box->windowTitle(), "Log to File");
      EXPECT_EQ(Box->acceptMode(), QFileDialog::AcceptSave);
      EXPECT_EQ(Box->nameFilters(),
                QStringList({"Text files (*.txt)", "Packet capture (*.pcapng)", "All files (*)"}));
      EXPECT_EQ(Box->selectedNameFilter(), "Text files (*.txt)");
      EXPECT_EQ(Box->defaultSuffix(), "txt");
      EXPECT_TRUE(Box->testOption(QFileDialog::DontConfirmOverwrite));
      EXPECT_TRUE(Box->testOption(QFileDialog::DontUseNativeDialog));
      EXPECT_TRUE(Box->filter() & QDir::Hidden);
      EXPECT_EQ(Box->directory().absolutePath() + "/", QString::fromStdString(Dir.Path()));
      Typed->setText(QStringLiteral("missing/log.txt"));
    } else {
      Typed->setText(QStringLiteral("bridge"));
    }
    static_cast<QDialog*>(Box)->accept();  // as the Save button does
  });
  const QString StartDir = QDir::currentPath();
  Answer.start(10);
  Form.Button1Click();
  Answer.stop();
  EXPECT_EQ(Round, 2);
  EXPECT_EQ(Form.SaveDialog1.FileName, Dir.File("bridge.txt"));
  EXPECT_EQ(Form.GroupBox5->title(), "Log to File - bridge.txt");
  EXPECT_EQ(QDir::currentPath(), StartDir);
}

using OpenLogTest = LogForm;

// A name in a missing folder or naming a folder: logging stays off, quietly,
// and every writer goes on working.
TEST_F(OpenLogTest, UnopenableFileLeavesLoggingOff) {
  Form.ER->setChecked(true);
  for (const std::string& Name : {std::string("missing/log.txt"), Dir.Path(), std::string("/proc/no-such/x")}) {
    Form.SaveDialog1.FileName = Name;
    Form.OpenLogFile();
    EXPECT_FALSE(Form.Bridge.LogOpen) << Name;
    Form.LogniText("lost");
    EXPECT_THROW(Form.ServerError(Form.Server, 0, 10054, "Connection reset by peer"), SilentAbort);
    Form.CloseLogFile();
    EXPECT_FALSE(Form.Bridge.LogOpen);
  }
  EXPECT_EQ(Form.Bridge.ErrorCount, 3);
  EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(Dir.File("missing"))));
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
TEST_F(OpenLogTest, SessionStartWithTheLogOpenKeepsIt) {
  StartLog();
  const std::string First(100, 'a');
  Form.LogniText(First);
  Form.OpenLogFile();
  EXPECT_TRUE(Form.Bridge.LogOpen);
  EXPECT_EQ(HandlesOn(LogPath()), 1);
  const std::string Second(100, 'b');
  Form.LogniText(Second);
  EXPECT_EQ(ReadWholeFile(LogPath()), (First + Second).substr(0, 128));
  EXPECT_EQ(StopLog(), First + Second);
  EXPECT_EQ(HandlesOn(LogPath()), 0);
}

// While one program logs to the file, another writer cannot open it; the
// first keeps logging.
TEST_F(OpenLogTest, FileHeldByAnotherWriterIsNotOpened) {
  TLogFile Other;
  ASSERT_TRUE(Other.Open(LogPath()));
  Form.SaveDialog1.FileName = "log.txt";
  Form.OpenLogFile();
  EXPECT_FALSE(Form.Bridge.LogOpen);
  Form.LogniText("refused");
  Other.Write("owner");
  Other.Close();
  EXPECT_EQ(ReadWholeFile(LogPath()), "owner");
}

}  // namespace
