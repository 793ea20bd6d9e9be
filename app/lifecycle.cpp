// Window creation and closing: the start-up steps in their order, and the
// stop-and-save sequence that every way of closing the window takes.

#include <QCheckBox>
#include <QFileInfo>
#include <QLabel>
#include <QPushButton>

#include "app/URLLink.h"
#include "app/Unit1.h"
#include "bridge/constants.h"
#include "log/timestamp.h"
#include "platform/application.h"
#include "platform/inifile.h"
#include "platform/journal.h"
#include "platform/programpath.h"

void TForm1::FormCreate() {
  // The designed caption carries the maker's name; the window shows the rest.
  setWindowTitle(windowTitle().mid(CaptionMakerLength, MaxCaptionLength));
  // The about-labels stay hidden for the whole run.
  Label13->hide();
  Label11->hide();
  Label12->hide();
  // Every failure that escapes a handler is reported by AppException.
  TApplication::Instance().OnException = [this](const std::exception& E) { AppException(E); };
  Bridge.TxIdle = true;
  Bridge.AccessHolder = {};
  Bridge.PortOpen = false;
  Bridge.TxQueue.Clear();
  Bridge.VipList.clear();
  Bridge.BanList.clear();
  // Long timestamps; the start time beside "Since:".
  SetStampStyle(TStampStyle::Long);
  Label19->setText(QString::fromStdString(NowStamp()));
  Bridge.ErrorCount = 0;
  // Files are named from the executable; the address lists come first, VIP
  // before ban, so an automatic "Run!" below already admits by them.
  const TProgramPath Program = SplitProgramPath(ExePath);
  Bridge.AppDir = Program.Dir;
  Bridge.AppBaseName = Program.BaseName;
  LoadFile("vip");
  LoadFile("ban");
  // Settings, then the automatic "Run!" while the reader is still held. A
  // failed start (the TCP port in use ends it with SilentAbort) stops only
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
  // The access messages go out framed by line breaks.
  Bridge.AccessDeniedMsg = "\r\n" + Bridge.AccessDeniedMsg + "\r\n";
  Bridge.AccessAllowedMsg = "\r\n" + Bridge.AccessAllowedMsg + "\r\n";
  SetFormVisible(!Flags.Hidden);
}

void TForm1::FormClose() {
  Server->SetListen(false);
  const bool Connect = BitBtn3->isEnabled();
  if (Connect) BitBtn3Click();
  try {
    SaveSettings(Connect);
  } catch (const std::exception& E) {
    // A failed save leaves the previous file whole; the window closes as
    // always, and standard error tells why the settings were not kept.
    ReportLine(TPriority::Error, std::string("Settings not saved: ") + E.what());
  } catch (...) {
    ReportLine(TPriority::Error, "Settings not saved");
  }
}
