/*
 * Reads and writes section General of the settings file through one table of keys, whose rows tell
 * the load and the save which field of TStoredSettings or TBridgeSettings each key maps to and how
 * it is read. LoadSettingsFile walks that table, then reads the hand-added keys, checks list
 * positions, wait times, ports and value lengths, and gathers one sentence per fault in Problems;
 * it also keeps the raw bytes it read. SaveSettingsFile walks the same table, so the keys written
 * and their order match what the load read. KeepFileChangedOnDisk must run before the save: it
 * compares the file on disk with those kept bytes, and with what this process last wrote there,
 * and copies an edited file aside.
 */
#include "app/settingsfile.h"

#include <QSaveFile>
#include <QString>

#include <algorithm>
#include <cstdio>

#include "bridge/settingsmap.h"
#include "platform/inifile.h"
#include "platform/programpath.h"
#include "platform/readfile.h"

namespace quillan {

namespace {

// Every read and write here goes to this one section, except the [Ports] reads.
const char* const General = "General";

// One key of section "General" that is both read and written. The rows are
// in the order the save writes them, which is the order a new file shows.
struct TSettingKey {
  enum TKind { Top, Left, List, Edit, Hidden, Connect, Check, File };
  const char* Key;
  TKind Kind;
  int TBridgeSettings::*ListField = nullptr;          // Kind List: a list position
  // Only the save reads this, to bound the position it writes; the load checks against the texts
  // from ListItemsOf instead.
  int ListSize = 0;                                   // its list's items
  std::string TBridgeSettings::*EditField = nullptr;  // Kind Edit: an edit's text
  bool TBridgeSettings::*CheckField = nullptr;        // Kind Check: a check box
  int DefaultNumber = 0;                              // Top, Left, List, Edit (as text)
};

// A further listening port: absent, empty or 0 gives none; a text that is no
// port number gives none too, and says so on standard error.
uint16_t PortSetting(TIniFile& Ini, const char* Key) {
  const std::string Text = Ini.ReadString(General, Key, "");
  const QString Trimmed = QString::fromStdString(Text).trimmed();
  // Trimmed first, so " 8080 " gives 8080 and a value of blanks only counts as absent.
  if (Trimmed.isEmpty()) return 0;
  bool Number = false;
  const int Port = Trimmed.toInt(&Number);
  // 0 passes as a number and returns 0 (no port) without a message; "70000" or "abc" falls through
  // to the message and also returns 0.
  if (Number && Port >= 0 && Port <= 65535) return static_cast<uint16_t>(Port);
  std::fprintf(stderr, "%s=%s is no port number (1 to 65535); that port is not opened\n", Key, Text.c_str());
  return 0;
}

// DelimiterWait=: milliseconds, 0 to MaxDelimiterWaitMs; absent or empty
// gives the default, anything else the default and a sentence in Problems.
int DelimiterWaitSetting(TIniFile& Ini, const std::string& Path, std::vector<std::string>& Problems) {
  const std::string Text = Ini.ReadString(General, "DelimiterWait", "");
  const QString Trimmed = QString::fromStdString(Text).trimmed();
  // "DelimiterWait=-5" is a number but out of range, so it falls through to the default with a
  // sentence in Problems; only blanks count as absent.
  if (Trimmed.isEmpty()) return DefaultDelimiterWaitMs;
  bool Number = false;
  const int Value = Trimmed.toInt(&Number);
  if (Number && Value >= 0 && Value <= MaxDelimiterWaitMs) return Value;
  Problems.push_back(Path + ": DelimiterWait=" + Text + " is no wait in milliseconds (0 to " +
                     std::to_string(MaxDelimiterWaitMs) + "); " + std::to_string(DefaultDelimiterWaitMs) +
                     " is taken");
  return DefaultDelimiterWaitMs;
}

// Items are counted at run time, which is why the table below cannot be a constant expression.
int ItemCount(TChoiceList List) { return static_cast<int>(ChoiceItems(List).size()); }

// The items of the "COM Port" list, "COM1" ... "COM256", "(Null)".
std::vector<std::string> ComPortItems() {
  std::vector<std::string> Items;
  // Runs 0 to NullDeviceIndex inclusive, so there are NullDeviceIndex + 1 items, the ListSize of
  // the COMPort row.
  for (int Index = 0; Index <= NullDeviceIndex; ++Index) Items.push_back(ComPortItem(Index));
  return Items;
}

using B = TBridgeSettings;
using K = TSettingKey;

const TSettingKey* SettingKeys(size_t& Count) {
  // A function-local static, built on the first call, so the ItemCount values are computed once
  // and shared by every later load and save.
  static const TSettingKey Keys[] = {
      {"Top", K::Top, nullptr, 0, nullptr, nullptr, 10},
      {"Left", K::Left, nullptr, 0, nullptr, nullptr, 100},
      {"COMPort", K::List, &B::ComPort, NullDeviceIndex + 1, nullptr, nullptr, 0},
      {"Baudrate", K::List, &B::Baudrate, ItemCount(TChoiceList::Baudrate), nullptr, nullptr, 4},
      {"Parity", K::List, &B::Parity, ItemCount(TChoiceList::Parity), nullptr, nullptr, 2},
      {"Databits", K::List, &B::Databits, ItemCount(TChoiceList::Databits), nullptr, nullptr, 4},
      {"Stopbits", K::List, &B::Stopbits, ItemCount(TChoiceList::Stopbits), nullptr, nullptr, 0},
      {"FlowControl", K::List, &B::FlowControl, ItemCount(TChoiceList::FlowControl), nullptr, nullptr, 0},
      // A new installation starts in "RDS", not in the list's first item.
      {"TDMA", K::List, &B::AccessMode, ItemCount(TChoiceList::Tdma), nullptr, nullptr, 9},
      {"TXBuffer", K::List, &B::TxBuffer, ItemCount(TChoiceList::TxBufferSize), nullptr, nullptr, 4},
      {"Port", K::Edit, nullptr, 0, &B::ServerPort, nullptr, DefaultServerPort},
      {"Delay", K::Edit, nullptr, 0, &B::MinDelay, nullptr, DefaultMinDelayMs},
      {"Length", K::Edit, nullptr, 0, &B::MaxLength, nullptr, DefaultMaxLengthKB},
      {"Hidden", K::Hidden},
      {"Connect", K::Connect},
      {"LogTX", K::Check, nullptr, 0, nullptr, &B::LogTransmitted},
      {"LogRX", K::Check, nullptr, 0, nullptr, &B::LogReceived},
      {"LogER", K::Check, nullptr, 0, nullptr, &B::LogErrors},
      {"LogCC", K::Check, nullptr, 0, nullptr, &B::LogConnections},
      {"File", K::File},
  };
  // The caller gets the row count through Count and walks the array by index.
  Count = std::size(Keys);
  return Keys;
}

// The items of the list a List row stores a position of.
std::vector<std::string> ListItemsOf(const TSettingKey& Row) {
  // Rows are matched by member pointer; any List row not named above gets the TXBuffer items, so a
  // new List row needs its own line here.
  if (Row.ListField == &B::ComPort) return ComPortItems();
  if (Row.ListField == &B::Baudrate) return ChoiceItems(TChoiceList::Baudrate);
  if (Row.ListField == &B::Parity) return ChoiceItems(TChoiceList::Parity);
  if (Row.ListField == &B::Databits) return ChoiceItems(TChoiceList::Databits);
  if (Row.ListField == &B::Stopbits) return ChoiceItems(TChoiceList::Stopbits);
  if (Row.ListField == &B::FlowControl) return ChoiceItems(TChoiceList::FlowControl);
  if (Row.ListField == &B::AccessMode) return ChoiceItems(TChoiceList::Tdma);
  return ChoiceItems(TChoiceList::TxBufferSize);
}

}  // namespace

int ListPositionFromFile(const std::string& Key, int Value, const std::vector<std::string>& Items, int Default,
                         std::string& Problem) {
  Problem.clear();
  const int Count = static_cast<int>(Items.size());
  // A position inside the list wins even when it equals another item's text.
  if (Value >= 0 && Value < Count) return Value;
  // A hand edit that names the item rather than its position, as a rate.
  const std::string Text = std::to_string(Value);
  // For example "Baudrate=9600": 9600 is past the positions, so its text "9600" is looked up and
  // that item's position is returned.
  const auto Named = std::find(Items.begin(), Items.end(), Text);
  if (Named != Items.end()) return static_cast<int>(Named - Items.begin());
  // The default item's text is named only when Default lies inside the list; otherwise the
  // parentheses stay empty.
  const std::string DefaultItem = Default >= 0 && Default < Count ? Items[size_t(Default)] : std::string();
  Problem = Key + "=" + Text + " is outside its list (0 to " + std::to_string(Count - 1) + "); " +
            std::to_string(Default) + " (" + DefaultItem + ") is taken";
  return Default;
}

TStoredSettings LoadSettingsFile(const std::string& Path) {
  TStoredSettings Stored;
  // Read before the ini parse so the save can later tell an edited file; FileRead is false
  // whenever ReadRegularFile does not report Read.
  TFileBytes File = ReadRegularFile(Path);
  Stored.FileRead = File.State == TFileBytes::Read;
  Stored.FileBytes = std::move(File.Bytes);
  TIniFile Ini(Path);
  TBridgeSettings& Bridge = Stored.Bridge;
  size_t Count = 0;
  const TSettingKey* Keys = SettingKeys(Count);
  for (size_t I = 0; I < Count; ++I) {
    const TSettingKey& Row = Keys[I];
    switch (Row.Kind) {
      case K::Top: Stored.Top = Ini.ReadInteger(General, Row.Key, Row.DefaultNumber); break;
      case K::Left: Stored.Left = Ini.ReadInteger(General, Row.Key, Row.DefaultNumber); break;
      case K::List: {
        // A key that is missing gives the row's default, which then passes the range check like
        // any value.
        const int Value = Ini.ReadInteger(General, Row.Key, Row.DefaultNumber);
        std::string Problem;
        Bridge.*Row.ListField = ListPositionFromFile(Row.Key, Value, ListItemsOf(Row), Row.DefaultNumber, Problem);
        if (!Problem.empty()) Stored.Problems.push_back(Path + ": " + Problem);
        break;
      }
      // Edit values stay text, with no number check here.
      case K::Edit: Bridge.*Row.EditField = Ini.ReadString(General, Row.Key, std::to_string(Row.DefaultNumber)); break;
      case K::Hidden: Stored.Hidden = Ini.ReadBool(General, Row.Key, false); break;
      case K::Connect: Stored.Connect = Ini.ReadBool(General, Row.Key, false); break;
      case K::Check: Bridge.*Row.CheckField = Ini.ReadBool(General, Row.Key, false); break;
      case K::File: Bridge.LogFileName = Ini.ReadString(General, Row.Key, ""); break;
    }
  }
  Bridge.AccessDeniedMsg = Ini.ReadString(General, "AccessDeniedMsg", DefaultAccessDeniedMsg);
  Bridge.AccessAllowedMsg = Ini.ReadString(General, "AccessAllowedMsg", DefaultAccessAllowedMsg);
  Bridge.Bind = Ini.ReadString(General, "Bind", "");
  // Negative waits are raised to 0: "MaxWait=-3" gives 0.
  Bridge.MaxWaitMs = std::max(0, Ini.ReadInteger(General, "MaxWait", 0));
  Bridge.Dtr = LineLevelSetting(Ini.ReadString(General, "DTR", ""));
  Bridge.Rts = LineLevelSetting(Ini.ReadString(General, "RTS", ""));
  // Unlike MaxWait, KeepAlive takes any integer as read.
  Bridge.KeepAliveSeconds = Ini.ReadInteger(General, "KeepAlive", DefaultKeepAliveSeconds);
  Bridge.Takeover = Ini.ReadBool(General, "Takeover", false);
  Bridge.RemoteLineSettings = Ini.ReadString(General, "RemoteLineSettings", "");
  Bridge.Rfc2217Port = PortSetting(Ini, "RFC2217Port");
  Bridge.TlsPort = PortSetting(Ini, "TLSPort");
  // The TLS files are named from the program, as the settings file is;
  // absent or empty: those names.
  const std::string BaseName = SplitProgramPath(Path).BaseName;
  Bridge.TlsCertificate = Ini.ReadString(General, "TLSCert", "");
  if (Bridge.TlsCertificate.empty()) Bridge.TlsCertificate = BaseName + ".crt";
  Bridge.TlsKey = Ini.ReadString(General, "TLSKey", "");
  if (Bridge.TlsKey.empty()) Bridge.TlsKey = BaseName + ".key";
  Bridge.TlsClientCA = Ini.ReadString(General, "TLSClientCA", "");
  Bridge.Dial = Ini.ReadString(General, "Dial", "");
  Bridge.Delimiter = Ini.ReadString(General, "Delimiter", "");
  // Adds to the same Problems list as the list keys, after them.
  Bridge.DelimiterWaitMs = DelimiterWaitSetting(Ini, Path, Stored.Problems);
  Bridge.ListenPort = PortSetting(Ini, "ListenPort");
  Stored.Metrics = Ini.ReadString(General, "Metrics", "");
  Stored.Announce = Ini.ReadBool(General, "Announce", false);
  Stored.AnnounceName = Ini.ReadString(General, "AnnounceName", "");
  // A value longer than the reader takes is refused, never cut: the key's
  // default holds, and a device named in [Ports] is not opened at all, since
  // a cut name could be another device's.
  const std::string TooLong = " characters long, more than the " + std::to_string(TIniFile::MaxValueLength) +
                              " a setting may have; it is refused";
  // Only reports: the value and its default are taken by the reads above.
  for (const auto& [Key, Value] : Ini.ReadSection(General))
    if (Value.size() > TIniFile::MaxValueLength)
      Stored.Problems.push_back(Path + ": " + Key + "= is " + std::to_string(Value.size()) + TooLong +
                                " and the default taken");
  for (const auto& [Key, Device] : Ini.ReadSection("Ports")) {
    // Trimmed and upper-cased, so a key " com3 " maps the item "COM3".
    const QString Item = QString::fromLatin1(Key.data(), qsizetype(Key.size())).trimmed().toUpper();
    if (Device.size() > TIniFile::MaxValueLength)
      Stored.Problems.push_back(Path + ": [Ports] " + Key + "= is " + std::to_string(Device.size()) + TooLong + " and " +
                                Item.toStdString() + " opens no device");
    // An empty device path makes no entry, so that item keeps no path.
    if (!Device.empty()) Bridge.Ports[Item.toLatin1().toStdString()] = Device;
  }
  return Stored;
}

void SaveSettingsFile(const std::string& Path, const TStoredSettings& Stored) {
  // The file is parsed as it stands, so keys not in the table (the hand-added ones, other
  // sections) go back out unchanged.
  TIniFile Ini(Path);
  const TBridgeSettings& Bridge = Stored.Bridge;
  size_t Count = 0;
  const TSettingKey* Keys = SettingKeys(Count);
  for (size_t I = 0; I < Count; ++I) {
    const TSettingKey& Row = Keys[I];
    switch (Row.Kind) {
      case K::Top: Ini.WriteInteger(General, Row.Key, Stored.Top); break;
      case K::Left: Ini.WriteInteger(General, Row.Key, Stored.Left); break;
      case K::List: {
        const int Position = Bridge.*Row.ListField;
        // "-1" (no item) or a stale position is written as the default: Parity at -1 writes 2.
        Ini.WriteInteger(General, Row.Key, Position >= 0 && Position < Row.ListSize ? Position : Row.DefaultNumber);
        break;
      }
      // Edit texts go back as they are, unchecked.
      case K::Edit: Ini.WriteString(General, Row.Key, Bridge.*Row.EditField); break;
      case K::Hidden: Ini.WriteBool(General, Row.Key, Stored.Hidden); break;
      case K::Connect: Ini.WriteBool(General, Row.Key, Stored.Connect); break;
      case K::Check: Ini.WriteBool(General, Row.Key, Bridge.*Row.CheckField); break;
      case K::File: Ini.WriteString(General, Row.Key, Bridge.LogFileName); break;
    }
  }
  // Writes the file; per the header, a failure throws and leaves the old file whole.
  Ini.UpdateFile();
}

std::string KeepFileChangedOnDisk(const std::string& Path, const TStoredSettings& Stored) {
  const TFileBytes Now = ReadRegularFile(Path);
  // With no regular file to read now, there is nothing to keep.
  if (Now.State != TFileBytes::Read) return {};
  // Still the bytes the load read: nothing was edited.
  if (Stored.FileRead && Now.Bytes == Stored.FileBytes) return {};
  // A key the program wrote at once while it ran (a device mapped from the
  // window) is no hand edit.
  if (BytesWrittenByThisProcess(Path) == Now.Bytes) return {};
  const std::string Kept = Path + ".bak";
  const std::string Changed = Path + " changed on disk since it was read";
  // QSaveFile writes to a temporary file that commit() renames, so an existing .bak is replaced
  // whole or left as it was.
  QSaveFile Copy(QString::fromStdString(Kept));
  if (!Copy.open(QIODevice::WriteOnly) ||
      Copy.write(Now.Bytes.data(), qint64(Now.Bytes.size())) != qint64(Now.Bytes.size()) || !Copy.commit())
    return Changed + "; it could not be kept as " + Kept + " (" + Copy.errorString().toStdString() +
           ") and the keys of [General] it shares with the program are overwritten";
  // The sentence for standard error; the save that follows still overwrites the table's keys in
  // Path.
  return Changed + "; the edited file is kept as " + Kept + " before the settings are saved";
}

}  // namespace quillan
