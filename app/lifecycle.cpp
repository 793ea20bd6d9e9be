// Window creation and closing: the start-up steps in their order, and the
// stop-and-save sequence that every way of closing the window takes.

#include <QCheckBox>
#include <QFileInfo>
#include <QLabel>
#include <QPushButton>

#include <cstdio>

#include "app/URLLink.h"
#include "app/Unit1.h"
#include "log/timestamp.h"
#include "platform/application.h"
#include "platform/inifile.h"

namespace {

// The folder (with its trailing separator) and the file name without its last
// extension, from the executable's path as the system reports it.
void SplitExePath(const std::string& Path, std::string& Dir, std::string& BaseName) {
  const size_t Slash = Path.find_last_of('/');
  Dir = Slash == std::string::npos ? std::string() : Path.substr(0, Slash + 1);
  std::string Name = Slash == std::string::npos ? Path : Path.substr(Slash + 1);
  const size_t Dot = Name.find_last_of('.');
  BaseName = Dot == std::string::npos ? Name : Name.substr(0, Dot);
}

}  // namespace

void TForm1::FormCreate() {
  // The window shows the program's name and version without the maker's name.
  setWindowTitle(windowTitle().mid(8, 255));
  // The about-labels stay hidden for the whole run.
  Label13->hide();
  Label11->hide();
  Label12->hide();
  // Every failure that escapes a handler is counted and shown by AppException.
  TApplication::Instance().OnException = [this](const std::exception& E) { AppException(E); };
  // Nothing queued, nobody holds access, no port open, no address lists yet.
  Bridge.TxIdle = true;
  Bridge.AccessHolder = {};
  Bridge.PortOpen = false;
  Bridge.TxQueue.Clear();
  Bridge.VipList.clear();
  Bridge.BanList.clear();
  // "Since:" shows when the program started, in the long style.
  SetStampStyle(TStampStyle::Long);
  Label19->setText(QString::fromStdString(NowStamp()));
  Bridge.ErrorCount = 0;
  // Linux window managers draw the window menu themselves and take no items
  // from the program; "Hide" is reachable through the button, the tray icon
  // and its menu.
  // Every file of the program is named from the executable.
  SplitExePath(ExePath, Bridge.AppDir, Bridge.AppBaseName);
  // Address lists, VIP first.
  LoadFile("vip");
  LoadFile("ban");
  // Settings, then the automatic "Run!" while the reader is still held.
  // A failed start (the TCP port in use ends it with SilentAbort) stops only
  // the "Run!": the retry timer keeps trying, and start-up goes on so the
  // messages are framed and the window is shown as "Hidden" says. Any other
  // failure is reported by AppException and start-up goes on.
  TStartFlags Flags;
  {
    TIniFile Ini(SettingsFileName());
    Flags = LoadSettings(Ini);
    UpdateFileName();
    if (Flags.Connect) {
      try {
        BitBtn1Click();
      } catch (...) {
        TApplication::Instance().HandleException(std::current_exception());
      }
    }
  }
  ShowTrayState();
  // Clients get the access messages on lines of their own.
  Bridge.AccessDeniedMsg = "\r\n" + Bridge.AccessDeniedMsg + "\r\n";
  Bridge.AccessAllowedMsg = "\r\n" + Bridge.AccessAllowedMsg + "\r\n";
  SetFormVisible(!Flags.Hidden);
}

void TForm1::FormClose() {
  Server->SetListen(false);
  const bool Connect = BitBtn3->isEnabled();
  if (Connect) BitBtn3Click();
  // The window says nothing about a failed save (the program is ending), but
  // a service's journal should: one line on stderr. The previous file stays
  // whole, as the save replaces it only once the new one is written.
  try {
    SaveSettings(Connect);
  } catch (const std::exception& E) {
    std::fprintf(stderr, "Settings not saved: %s\n", E.what());
  } catch (...) {
    std::fprintf(stderr, "Settings not saved to %s\n", SettingsFileName().c_str());
  }
}
