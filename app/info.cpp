// "Info": the description text next to the program, in the desktop's viewer,
// or in a read-only window of our own where the desktop has no viewer (a
// minimal installation, a remote session).

#include <QFile>
#include <QFont>
#include <QFontDatabase>
#include <QKeySequence>
#include <QPlainTextEdit>
#include <QShortcut>

#include "app/mainwindow.h"
#include "app/shell.h"

namespace quillan {

std::string TMainWindow::InfoFileName() const { return AppDir + BaseName + ".txt"; }

void TMainWindow::ShowInfo() {
  const std::string Path = InfoFileName();
  const bool Opened = OpenDocument ? OpenDocument(Path) : quillan::OpenDocument(Path);
  if (!Opened) ShowInfoWindow();
}

void TMainWindow::ShowInfoWindow() {
  const QString Path = QFile::decodeName(QByteArray::fromStdString(InfoFileName()));
  QFile File(Path);
  QString Text;
  if (File.open(QIODevice::ReadOnly))
    Text = QString::fromUtf8(File.readAll());
  else
    Text = QStringLiteral("The help text %1 cannot be read: %2.").arg(Path, File.errorString());

  if (!InfoWindow) {
    InfoWindow = new QPlainTextEdit(this);
    InfoWindow->setWindowFlags(Qt::Window);
    InfoWindow->setAttribute(Qt::WA_DeleteOnClose);
    InfoWindow->setReadOnly(true);
    InfoWindow->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    InfoWindow->setWindowTitle(QStringLiteral("Quillan - Info"));
    InfoWindow->resize(640, 480);
    // Closed from the keyboard as viewers close: Escape and Ctrl+W.
    for (const QKeySequence& Keys : {QKeySequence(Qt::Key_Escape), QKeySequence(Qt::CTRL | Qt::Key_W)}) {
      auto* Close = new QShortcut(Keys, InfoWindow, nullptr, nullptr, Qt::WindowShortcut);
      connect(Close, &QShortcut::activated, InfoWindow, &QWidget::close);
    }
  }
  // Shown afresh each time: the operator may have edited the file meanwhile.
  InfoWindow->setPlainText(Text);
  InfoWindow->show();
  InfoWindow->raise();
  InfoWindow->activateWindow();
}

}  // namespace quillan
