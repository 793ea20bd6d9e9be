// The settings file: AppDir + AppBaseName + ".ini", section "General", read
// once at window creation and written once at closing.

#include <QComboBox>
#include <QCheckBox>
#include <QLineEdit>
#include <QWidget>

#include "app/Unit1.h"
#include "bridge/constants.h"
#include "platform/inifile.h"
#include "platform/serial.h"

namespace {

const char* const General = "General";

// An index outside the list leaves the selector with no selection (-1), which
// is what the save then writes back.
void ApplyIndex(QComboBox* List, int Index) {
  List->setCurrentIndex(Index >= 0 && Index < List->count() ? Index : -1);
}

QString Text(const std::string& Value) { return QString::fromLatin1(Value.data(), static_cast<int>(Value.size())); }
std::string Bytes(const QString& Value) { return Value.toLatin1().toStdString(); }

}  // namespace

std::string TForm1::SettingsFileName() const { return Bridge.AppDir + Bridge.AppBaseName + ".ini"; }

TForm1::TStartFlags TForm1::LoadSettings(const TIniFile& Ini) {
  move(Ini.ReadInteger(General, "Left", 100), Ini.ReadInteger(General, "Top", 10));
  // Read in the order of the file's table; Top comes before Left there, the
  // move above only needs both values.
  ApplyIndex(RadioGroup4, Ini.ReadInteger(General, "COMPort", 0));
  ApplyIndex(RadioGroup1, Ini.ReadInteger(General, "Baudrate", 4));
  ApplyIndex(RadioGroup2, Ini.ReadInteger(General, "Parity", 2));
  ApplyIndex(RadioGroup3, Ini.ReadInteger(General, "Databits", 4));
  ApplyIndex(CBSTB, Ini.ReadInteger(General, "Stopbits", 0));
  ApplyIndex(CBFLC, Ini.ReadInteger(General, "FlowControl", 0));
  ApplyIndex(CBTDMA, Ini.ReadInteger(General, "TDMA", 9));
  ApplyIndex(CBBS, Ini.ReadInteger(General, "TXBuffer", 4));
  ServerPortEdit->setText(Text(Ini.ReadString(General, "Port", std::to_string(DefaultServerPort))));
  Edit1->setText(Text(Ini.ReadString(General, "Delay", std::to_string(DefaultMinDelayMs))));
  Edit2->setText(Text(Ini.ReadString(General, "Length", std::to_string(DefaultMaxLengthKB))));
  TX->setChecked(Ini.ReadBool(General, "LogTX", false));
  RX->setChecked(Ini.ReadBool(General, "LogRX", false));
  ER->setChecked(Ini.ReadBool(General, "LogER", false));
  CC->setChecked(Ini.ReadBool(General, "LogCC", false));
  Bridge.AccessDeniedMsg = Ini.ReadString(General, "AccessDeniedMsg", DefaultAccessDeniedMsg);
  Bridge.AccessAllowedMsg = Ini.ReadString(General, "AccessAllowedMsg", DefaultAccessAllowedMsg);
  SaveDialog1.FileName = Ini.ReadString(General, "File", "");
  // Added by hand and never saved: the one local address to listen on.
  Server->SetHost(Ini.ReadString(General, "Bind", ""));

  // Device paths for the COM items; this section is never written.
  VaComm1->Ports.clear();
  for (const auto& [Key, Path] : Ini.ReadSection("Ports")) {
    QString Item = Text(Key).trimmed().toUpper();
    if (!Path.empty()) VaComm1->Ports[Bytes(Item)] = Path;
  }

  TStartFlags Flags;
  Flags.Hidden = Ini.ReadBool(General, "Hidden", false);
  Flags.Connect = Ini.ReadBool(General, "Connect", false);
  return Flags;
}

void TForm1::SaveSettings(bool Connect) {
  TIniFile Ini(SettingsFileName());
  Ini.WriteInteger(General, "Top", y());
  Ini.WriteInteger(General, "Left", x());
  Ini.WriteInteger(General, "COMPort", RadioGroup4->currentIndex());
  Ini.WriteInteger(General, "Baudrate", RadioGroup1->currentIndex());
  Ini.WriteInteger(General, "Parity", RadioGroup2->currentIndex());
  Ini.WriteInteger(General, "Databits", RadioGroup3->currentIndex());
  Ini.WriteInteger(General, "Stopbits", CBSTB->currentIndex());
  Ini.WriteInteger(General, "FlowControl", CBFLC->currentIndex());
  Ini.WriteInteger(General, "TDMA", CBTDMA->currentIndex());
  Ini.WriteInteger(General, "TXBuffer", CBBS->currentIndex());
  Ini.WriteString(General, "Port", Bytes(ServerPortEdit->text()));
  Ini.WriteString(General, "Delay", Bytes(Edit1->text()));
  Ini.WriteString(General, "Length", Bytes(Edit2->text()));
  Ini.WriteBool(General, "Hidden", !FormVisible());
  Ini.WriteBool(General, "Connect", Connect);
  Ini.WriteBool(General, "LogTX", TX->isChecked());
  Ini.WriteBool(General, "LogRX", RX->isChecked());
  Ini.WriteBool(General, "LogER", ER->isChecked());
  Ini.WriteBool(General, "LogCC", CC->isChecked());
  Ini.WriteString(General, "File", SaveDialog1.FileName);
  Ini.UpdateFile();
}
