// The settings file: AppDir + AppBaseName + ".ini", section "General", read
// once at window creation and written once at closing.

#include <QCheckBox>
#include <QComboBox>
#include <QGuiApplication>
#include <QLineEdit>
#include <QScreen>
#include <QWidget>

#include "app/Unit1.h"
#include "bridge/constants.h"
#include "platform/inifile.h"
#include "platform/serial.h"

namespace {

const char* const General = "General";

// One key of section "General" that is both read and written. The rows are
// in the order the save writes them, which is the order a new file shows.
struct TSettingKey {
  enum TKind { Top, Left, List, Edit, Hidden, Connect, Check, File };
  const char* Key;
  TKind Kind;
  QComboBox* TForm1::*ListControl = nullptr;  // Kind List: the drop-down list
  QLineEdit* TForm1::*EditControl = nullptr;  // Kind Edit: the edit box
  QCheckBox* TForm1::*CheckControl = nullptr;  // Kind Check: the check box
  int DefaultNumber = 0;                      // Top, Left, List, Edit (as text)
};

using K = TSettingKey;
const TSettingKey SettingKeys[] = {
    {"Top", K::Top, nullptr, nullptr, nullptr, 10},
    {"Left", K::Left, nullptr, nullptr, nullptr, 100},
    {"COMPort", K::List, &TForm1::RadioGroup4, nullptr, nullptr, 0},
    {"Baudrate", K::List, &TForm1::RadioGroup1, nullptr, nullptr, 4},
    {"Parity", K::List, &TForm1::RadioGroup2, nullptr, nullptr, 2},
    {"Databits", K::List, &TForm1::RadioGroup3, nullptr, nullptr, 4},
    {"Stopbits", K::List, &TForm1::CBSTB, nullptr, nullptr, 0},
    {"FlowControl", K::List, &TForm1::CBFLC, nullptr, nullptr, 0},
    // A new installation starts in "RDS", not in the list's first item.
    {"TDMA", K::List, &TForm1::CBTDMA, nullptr, nullptr, 9},
    {"TXBuffer", K::List, &TForm1::CBBS, nullptr, nullptr, 4},
    {"Port", K::Edit, nullptr, &TForm1::ServerPortEdit, nullptr, DefaultServerPort},
    {"Delay", K::Edit, nullptr, &TForm1::Edit1, nullptr, DefaultMinDelayMs},
    {"Length", K::Edit, nullptr, &TForm1::Edit2, nullptr, DefaultMaxLengthKB},
    {"Hidden", K::Hidden},
    {"Connect", K::Connect},
    {"LogTX", K::Check, nullptr, nullptr, &TForm1::TX},
    {"LogRX", K::Check, nullptr, nullptr, &TForm1::RX},
    {"LogER", K::Check, nullptr, nullptr, &TForm1::ER},
    {"LogCC", K::Check, nullptr, nullptr, &TForm1::CC},
    {"File", K::File},
};

// An index outside the list leaves the selector with no selection (-1), which
// is what the save then writes back.
void ApplyIndex(QComboBox* List, int Index) {
  List->setCurrentIndex(Index >= 0 && Index < List->count() ? Index : -1);
}

QString Text(const std::string& Value) { return QString::fromLatin1(Value.data(), static_cast<int>(Value.size())); }
std::string Bytes(const QString& Value) { return Value.toLatin1().toStdString(); }

// Whether at least half of Window lies on one of the screens.
bool MostlyOnScreen(const QRect& Window) {
  const qint64 Half = qint64(Window.width()) * Window.height() / 2;
  for (const QScreen* Screen : QGuiApplication::screens()) {
    const QRect Seen = Window.intersected(Screen->geometry());
    if (qint64(Seen.width()) * Seen.height() >= Half) return true;
  }
  return false;
}

}  // namespace

std::string TForm1::SettingsFileName() const { return Bridge.AppDir + Bridge.AppBaseName + ".ini"; }

TForm1::TStartFlags TForm1::LoadSettings(const TIniFile& Ini) {
  TStartFlags Flags;
  QPoint At;
  for (const TSettingKey& Row : SettingKeys) {
    switch (Row.Kind) {
      case K::Top: At.setY(Ini.ReadInteger(General, Row.Key, Row.DefaultNumber)); break;
      case K::Left: At.setX(Ini.ReadInteger(General, Row.Key, Row.DefaultNumber)); break;
      case K::List: ApplyIndex(this->*Row.ListControl, Ini.ReadInteger(General, Row.Key, Row.DefaultNumber)); break;
      // Taken whole: the edits' length limits are for typing only.
      case K::Edit:
        SetEditText(this->*Row.EditControl, Text(Ini.ReadString(General, Row.Key, std::to_string(Row.DefaultNumber))));
        break;
      case K::Hidden: Flags.Hidden = Ini.ReadBool(General, Row.Key, false); break;
      case K::Connect: Flags.Connect = Ini.ReadBool(General, Row.Key, false); break;
      case K::Check: (this->*Row.CheckControl)->setChecked(Ini.ReadBool(General, Row.Key, false)); break;
      case K::File: SaveDialog1.FileName = Ini.ReadString(General, Row.Key, ""); break;
    }
  }
  move(At);
  KeepOnScreen();
  // Read only: the operator adds them by hand.
  Bridge.AccessDeniedMsg = Ini.ReadString(General, "AccessDeniedMsg", DefaultAccessDeniedMsg);
  Bridge.AccessAllowedMsg = Ini.ReadString(General, "AccessAllowedMsg", DefaultAccessAllowedMsg);
  // Added by hand and never saved: the one local address to listen on.
  Server->SetHost(Ini.ReadString(General, "Bind", ""));

  // Device paths for the COM items; this section is never written.
  VaComm1->Ports.clear();
  for (const auto& [Key, Path] : Ini.ReadSection("Ports")) {
    QString Item = Text(Key).trimmed().toUpper();
    if (!Path.empty()) VaComm1->Ports[Bytes(Item)] = Path;
  }
  return Flags;
}

void TForm1::SaveSettings(bool Connect) {
  TIniFile Ini(SettingsFileName());
  for (const TSettingKey& Row : SettingKeys) {
    switch (Row.Kind) {
      case K::Top: Ini.WriteInteger(General, Row.Key, y()); break;
      case K::Left: Ini.WriteInteger(General, Row.Key, x()); break;
      case K::List: Ini.WriteInteger(General, Row.Key, (this->*Row.ListControl)->currentIndex()); break;
      case K::Edit: Ini.WriteString(General, Row.Key, Bytes((this->*Row.EditControl)->text())); break;
      case K::Hidden: Ini.WriteBool(General, Row.Key, !FormVisible()); break;
      case K::Connect: Ini.WriteBool(General, Row.Key, Connect); break;
      case K::Check: Ini.WriteBool(General, Row.Key, (this->*Row.CheckControl)->isChecked()); break;
      case K::File: Ini.WriteString(General, Row.Key, SaveDialog1.FileName); break;
    }
  }
  Ini.UpdateFile();
}

void TForm1::KeepOnScreen() {
  // A position saved under another monitor layout or scale may lie where no
  // screen is now; the window would then be out of reach.
  if (MostlyOnScreen(QRect(pos(), size()))) return;
  const QScreen* Primary = QGuiApplication::primaryScreen();
  if (!Primary) return;
  const QRect Room = Primary->availableGeometry();
  move(Room.left() + qMax(0, qMin(100, Room.width() - width())), Room.top() + qMax(0, qMin(10, Room.height() - height())));
}
