// The activity log: the one writing routine, the "Log to File" group's
// buttons and caption, and opening and closing the file around a session.

#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QGroupBox>
#include <QStringList>
#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "app/Unit1.h"
#include "log/timestamp.h"
#include "platform/journal.h"

namespace {

// The dialog's filter text "Description|pattern|Description|pattern" as Qt
// name filters. "*.*" means every file here, as it does for the operator's
// habit; Qt would read it as "names with a dot", so it is given as "*".
QStringList NameFilters(const std::string& Filter) {
  const QStringList Parts = QString::fromLatin1(Filter).split(u'|');
  QStringList Result;
  for (qsizetype I = 0; I + 1 < Parts.size(); I += 2) {
    const QString Pattern = Parts[I + 1] == QLatin1String("*.*") ? QStringLiteral("*") : Parts[I + 1];
    QString Description = Parts[I];
    const qsizetype Open = Description.lastIndexOf(u'(');
    if (Open > 0 && Description.endsWith(u')')) Description = Description.left(Open).trimmed();
    Result << Description + QStringLiteral(" (") + Pattern + u')';
  }
  return Result;
}

// The real save dialog, set up as the log file wants it: no overwrite
// question (an existing file is continued), hidden files shown, and Qt's own
// dialog so that nothing lands in the desktop's recently-used list. Runs
// again while the chosen folder does not exist.
bool ExecuteSaveDialog(QWidget* Owner, TSaveDialog& Dialog) {
  QFileDialog Box(Owner, QString::fromLatin1(Dialog.Title));
  Box.setOption(QFileDialog::DontUseNativeDialog, true);
  Box.setOption(QFileDialog::DontConfirmOverwrite, true);
  Box.setAcceptMode(QFileDialog::AcceptSave);
  Box.setFileMode(QFileDialog::AnyFile);
  Box.setFilter(Box.filter() | QDir::Hidden);
  const QStringList Filters = NameFilters(Dialog.Filter);
  Box.setNameFilters(Filters);
  if (!Filters.isEmpty()) Box.selectNameFilter(Filters.first());
  Box.setDefaultSuffix(QString::fromLatin1(Dialog.DefaultExt));
  Box.setDirectory(QDir::currentPath());
  if (!Dialog.FileName.empty()) Box.selectFile(QFile::decodeName(QByteArray::fromStdString(Dialog.FileName)));
  for (;;) {
    if (Box.exec() != QDialog::Accepted || Box.selectedFiles().isEmpty()) return false;
    const QString Chosen = Box.selectedFiles().first();
    if (!QFileInfo(Chosen).absoluteDir().exists()) continue;
    Dialog.FileName = QFile::encodeName(Chosen).toStdString();
    return true;
  }
}

void EnterAppDir(const std::string& AppDir) {
  if (!AppDir.empty() && ::chdir(AppDir.c_str()) != 0) {
    // The folder is gone; relative names then follow the current directory.
  }
}

}  // namespace

// The single routine through which every record goes. Records are complete
// as handed over (their own CR LF framing included); nothing is added.
void TForm1::LogniText(const std::string& Record) {
  if (!Bridge.LogOpen) return;
  SetStampStyle(TStampStyle::Long);
  Bridge.LogFile.Write(Record);
}

void TForm1::UpdateFileName() {
  const std::string& Name = SaveDialog1.FileName;
  const size_t Slash = Name.find_last_of('/');
  const std::string Part = Slash == std::string::npos ? Name : Name.substr(Slash + 1);
  if (Part.empty())
    GroupBox5->setTitle(QStringLiteral("Log to File"));
  else
    GroupBox5->setTitle(QStringLiteral("Log to File - ") + QFile::decodeName(QByteArray::fromStdString(Part)));
}

// "...": choose the log file. Relative names are relative to the program's
// folder, so the dialog starts there and the folder is current again after.
void TForm1::Button1Click() {
  EnterAppDir(Bridge.AppDir);
  TSaveDialog Choice = SaveDialog1;
  const bool Chosen = SaveDialog1.OnExecute ? SaveDialog1.OnExecute(Choice) : ExecuteSaveDialog(this, Choice);
  if (Chosen) SaveDialog1.FileName = Choice.FileName;
  EnterAppDir(Bridge.AppDir);
  UpdateFileName();
}

// "x": logging off; the next session start opens no file.
void TForm1::Button2Click() {
  SaveDialog1.FileName.clear();
  UpdateFileName();
}

// Session start. A log still open from the running session (the serial port
// was reopened) is kept as it is, buffered records included, rather than
// opened a second time.
void TForm1::OpenLogFile() {
  EnterAppDir(Bridge.AppDir);
  if (Bridge.LogFile.IsOpen()) {
    Bridge.LogOpen = true;
    return;
  }
  if (SaveDialog1.FileName.empty()) {
    Bridge.LogOpen = false;
    return;
  }
  Bridge.LogOpen = Bridge.LogFile.Open(SaveDialog1.FileName);
  // The session runs without its log, as chosen; the reason goes to
  // standard error so that it is not lost without a word.
  if (!Bridge.LogOpen)
    ReportLine(TPriority::Warning, "Cannot open the log file " + SaveDialog1.FileName + ": " +
                                       (errno == EWOULDBLOCK ? "in use by another program" : std::strerror(errno)));
}

// "Stop" and exit: the rest of the buffer reaches the file; errors are ignored.
void TForm1::CloseLogFile() {
  if (!Bridge.LogOpen && !Bridge.LogFile.IsOpen()) return;
  Bridge.LogFile.Close();
  Bridge.LogOpen = false;
}
