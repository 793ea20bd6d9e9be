// The "Log to File" group's buttons and caption: the file is chosen here and
// handed to the bridge, which opens it at the next session start.

#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QGroupBox>
#include <QStringList>

#include "app/mainwindow.h"
#include "bridge/bridge.h"

namespace quillan {

namespace {

// The dialog's filter text "Description|pattern|Description|pattern" as Qt
// name filters. "*.*" is meant as every file; Qt would read it as "names
// with a dot", so it is given as "*".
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
  // A name typed without extension gets the one of the chosen filter.
  QObject::connect(&Box, &QFileDialog::filterSelected, &Box, [&Box, &Dialog](const QString& Filter) {
    const qsizetype Dot = Filter.lastIndexOf(QStringLiteral("(*."));
    const QString Suffix = Dot < 0 ? QString() : Filter.mid(Dot + 3).chopped(1);
    Box.setDefaultSuffix(Suffix.isEmpty() || Suffix.contains(u'*') ? QString::fromLatin1(Dialog.DefaultExt) : Suffix);
  });
  Box.setDirectory(QFile::decodeName(QByteArray::fromStdString(Dialog.InitialDir)));
  if (!Dialog.FileName.empty()) Box.selectFile(QFile::decodeName(QByteArray::fromStdString(Dialog.FileName)));
  for (;;) {
    if (Box.exec() != QDialog::Accepted || Box.selectedFiles().isEmpty()) return false;
    const QString Chosen = Box.selectedFiles().first();
    if (!QFileInfo(Chosen).absoluteDir().exists()) continue;
    Dialog.FileName = QFile::encodeName(Chosen).toStdString();
    return true;
  }
}

}  // namespace

void TMainWindow::ShowLogFileName() {
  const std::string& Name = LogFileDialog.FileName;
  const size_t Slash = Name.find_last_of('/');
  const std::string Part = Slash == std::string::npos ? Name : Name.substr(Slash + 1);
  if (Part.empty())
    LogGroup->setTitle(QStringLiteral("Log to File"));
  else
    LogGroup->setTitle(QStringLiteral("Log to File - ") + QFile::decodeName(QByteArray::fromStdString(Part)));
}

// "...": choose the log file. Relative names are relative to the program's
// folder, so the dialog starts there.
void TMainWindow::ChooseLogFile() {
  TSaveDialog Choice = LogFileDialog;
  Choice.InitialDir = AppDir;
  const bool Chosen = LogFileDialog.OnExecute ? LogFileDialog.OnExecute(Choice) : ExecuteSaveDialog(this, Choice);
  if (Chosen) LogFileDialog.FileName = Choice.FileName;
  ShowLogFileName();
  HandSettingsOver();
}

// "x": logging off; the next session start opens no file.
void TMainWindow::DisableLogFile() {
  LogFileDialog.FileName.clear();
  ShowLogFileName();
  HandSettingsOver();
}

}  // namespace quillan
