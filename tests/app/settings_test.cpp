// The settings file: defaults, the conversion notes, and a save that keeps
// everything it does not own; and the window's controls as the bridge's
// settings.

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QGuiApplication>
#include <QLineEdit>
#include <QScreen>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <ostream>

#include "app/settingsfile.h"
#include "platform/inifile.h"
#include "tests/app/window_fixture.h"
#include "tests/support/files.h"
#include "tests/support/loopback.h"
#include "tests/support/wait.h"

using namespace quillan;

namespace {

// The fixture points every helper at quillan.ini in the fixture's temporary folder. Load and Saved
// read the file again on each call, so a test always sees what the last save actually wrote.
class SettingsFileTest : public TWindowFolderTest {
protected:
  std::string Path() const { return Temp.File("quillan.ini"); }
  TStoredSettings Load() const { return LoadSettingsFile(Path()); }
  // The "<missing>" default lets a test tell a key that is absent from one saved with an empty
  // value, as EmptyTextIsPresent needs.
  std::string Saved(const std::string& Key) const { return TIniFile(Path()).ReadString("General", Key, "<missing>"); }
};

// With no file at all, Load falls back to the built-in values. The list fields hold positions in
// their lists, not the items themselves.
TEST_F(SettingsFileTest, MissingFileGivesTheDefaults) {
  const TStoredSettings Stored = Load();
  const TBridgeSettings& S = Stored.Bridge;
  EXPECT_EQ(Stored.Top, 10);
  EXPECT_EQ(Stored.Left, 100);
  EXPECT_FALSE(Stored.Hidden);
  EXPECT_FALSE(Stored.Connect);
  // ComPort holds a position; ComPortItem turns it back into the name shown in the list, so
  // position 0 is checked as COM1.
  EXPECT_EQ(ComPortItem(S.ComPort), "COM1");
  EXPECT_EQ(S.Baudrate, 4);     // 2400
  EXPECT_EQ(S.Parity, 2);       // None
  EXPECT_EQ(S.Databits, 4);     // 8
  EXPECT_EQ(S.Stopbits, 0);     // 1
  EXPECT_EQ(S.FlowControl, 0);  // None
  EXPECT_EQ(S.AccessMode, 9);   // RDS
  EXPECT_EQ(S.TxBuffer, 4);     // 16 kB
  EXPECT_EQ(S.ServerPort, "23");
  EXPECT_EQ(S.MinDelay, "30");
  EXPECT_EQ(S.MaxLength, "1");
  EXPECT_FALSE(S.LogTransmitted || S.LogReceived || S.LogErrors || S.LogConnections);
  EXPECT_EQ(S.AccessDeniedMsg, "You do not have access to the remote serial port at this time, please wait.");
  EXPECT_EQ(S.AccessAllowedMsg, "You have gained access to the remote serial port now.");
  EXPECT_EQ(S.LogFileName, "");
  EXPECT_EQ(S.Bind, "");
  EXPECT_EQ(Stored.Metrics, "");
  EXPECT_FALSE(Stored.Announce);
  EXPECT_EQ(Stored.AnnounceName, "");
  EXPECT_TRUE(S.Ports.empty());
}

// Only the keys the save owns are written, in a fixed order. The messages, Bind, Metrics and
// Announce keys are left out even though Load gave them values. Hidden, set just before the save,
// comes out as 1.
TEST_F(SettingsFileTest, FirstSaveWritesEveryKeyInOrder) {
  TStoredSettings Stored = Load();
  Stored.Hidden = true;
  SaveSettingsFile(Path(), Stored);
  EXPECT_EQ(ReadWholeFile(Path()),
            "[General]\nTop=10\nLeft=100\nCOMPort=0\nBaudrate=4\nParity=2\nDatabits=4\nStopbits=0\nFlowControl=0\n"
            "TDMA=9\nTXBuffer=4\nPort=23\nDelay=30\nLength=1\nHidden=1\nConnect=0\nLogTX=0\nLogRX=0\nLogER=0\n"
            "LogCC=0\nFile=\n");
}

// One case is a single line of [General] put in the file, the key to read back after a load and a
// save, and the text that save leaves for it.
struct ValueCase {
  const char* Name;
  const char* Line;
  const char* Key;
  const char* Expected;  // what the save writes back
};

class SettingsValueTest : public SettingsFileTest, public ::testing::WithParamInterface<ValueCase> {};

// The file holds only the given line. Load interprets it, SaveSettingsFile rewrites the keys it
// owns, and Saved reads the key again. The case checks the written text, not the loaded field.
TEST_P(SettingsValueTest, LoadedValueIsSavedBack) {
  WriteWholeFile(Path(), std::string("[General]\n") + GetParam().Line + "\n");
  SaveSettingsFile(Path(), Load());
  EXPECT_EQ(Saved(GetParam().Key), GetParam().Expected);
}

// Traces: "Baudrate=9600" is an item, so it is saved as its position 6. "Baudrate=15" is a valid
// position and stays 15. "0x2580" is 9600 in hex and also ends as 6. "TXBuffer=16" is neither a
// position nor an item, so it falls to 4. Integer keys that are empty or unreadable take their
// default. Text keys (Port, Delay, Length) keep the text as written, leading zeros included.
INSTANTIATE_TEST_SUITE_P(
    Notes, SettingsValueTest,
    ::testing::Values(ValueCase{"IndexBeyondTheList", "COMPort=300", "COMPort", "0"},
                      ValueCase{"NegativeIndex", "Parity=-5", "Parity", "2"},
                      ValueCase{"TdmaBeyondTheList", "TDMA=10", "TDMA", "9"},
                      ValueCase{"NullDevice", "COMPort=256", "COMPort", "256"},
                      ValueCase{"RateWrittenAsItIs", "Baudrate=9600", "Baudrate", "6"},
                      ValueCase{"RateWithoutAConstant", "Baudrate=56000", "Baudrate", "10"},
                      ValueCase{"NewRateWrittenAsItIs", "Baudrate=921600", "Baudrate", "17"},
                      ValueCase{"NewRatePosition", "Baudrate=15", "Baudrate", "15"},
                      ValueCase{"RateNotInTheList", "Baudrate=1000000", "Baudrate", "4"},
                      ValueCase{"HexRate", "Baudrate=0x2580", "Baudrate", "6"},
                      ValueCase{"DatabitsWrittenAsItIs", "Databits=7", "Databits", "3"},
                      ValueCase{"PositionWinsOverItem", "Databits=4", "Databits", "4"},
                      ValueCase{"TxBufferHasNoNumbers", "TXBuffer=16", "TXBuffer", "4"},
                      ValueCase{"HexTop", "Top=0x20", "Top", "32"},
                      ValueCase{"NonNumericTop", "Top=abc", "Top", "10"},
                      ValueCase{"BareHexPrefix", "Left=0x", "Left", "100"},
                      ValueCase{"EmptyIntegerTakesDefault", "TDMA=", "TDMA", "9"},
                      ValueCase{"EmptyTextIsPresent", "Port=", "Port", ""},
                      ValueCase{"CaseInsensitiveKey", "tdma=3", "TDMA", "3"},
                      ValueCase{"AnyNonZeroIsTrue", "LogCC=7", "LogCC", "1"},
                      ValueCase{"HiddenKeptAsRead", "Hidden=1", "Hidden", "1"},
                      ValueCase{"TextKeptAsTyped", "Delay=abc", "Delay", "abc"},
                      ValueCase{"LongPortKeptWhole", "Port=0002323", "Port", "0002323"},
                      ValueCase{"LongDelayKeptWhole", "Delay=0000300", "Delay", "0000300"},
                      ValueCase{"LongLengthKeptWhole", "Length=0004", "Length", "0004"}),
    [](const auto& Info) { return std::string(Info.param.Name); });

// Each list key: a number outside its list takes the list's default, says
// so, and is saved as that default; no list is ever saved as -1, also when a
// position outside the list came from elsewhere than the file.
struct ListKeyCase {
  // The key and a pointer to the TBridgeSettings field it loads into, so one test body serves
  // every list.
  const char* Key;
  int TBridgeSettings::*Field;
  int Outside;          // a number that is neither a position nor an item
  int Last;             // the list's last position
  const char* Default;  // the default position as saved
  const char* Item;     // its item, as the problem names it
};

// GoogleTest prints a parameter through this overload; printing only the key keeps failure
// messages short.
void PrintTo(const ListKeyCase& C, std::ostream* Out) { *Out << C.Key; }

// FlowControl uses -1 as its outside number, so a negative value is covered too. COMPort's last
// position, 256, is the one the NullDevice case keeps.
const ListKeyCase kListKeys[] = {
    {"COMPort", &TBridgeSettings::ComPort, 257, 256, "0", "COM1"},
    {"Baudrate", &TBridgeSettings::Baudrate, 18, 17, "4", "2400"},
    {"Parity", &TBridgeSettings::Parity, 9, 4, "2", "None"},
    {"Databits", &TBridgeSettings::Databits, 9, 4, "4", "8"},
    {"Stopbits", &TBridgeSettings::Stopbits, 3, 2, "0", "1"},
    {"FlowControl", &TBridgeSettings::FlowControl, -1, 4, "0", "None"},
    {"TDMA", &TBridgeSettings::AccessMode, 99, 9, "9", "RDS"},
    {"TXBuffer", &TBridgeSettings::TxBuffer, 13, 12, "4", "16 kB"},
};

class ListKeyTest : public SettingsFileTest, public ::testing::WithParamInterface<ListKeyCase> {};

// Load must take the default and record exactly one problem, prefixed with the file path. For
// Parity=9 the problem reads "...: Parity=9 is outside its list (0 to 4); 2 (None) is taken". The
// following save then writes "2".
TEST_P(ListKeyTest, OutsideTheListTakesTheDefaultAndSaysSo) {
  const ListKeyCase& C = GetParam();
  WriteWholeFile(Path(), std::string("[General]\n") + C.Key + "=" + std::to_string(C.Outside) + "\n");
  const TStoredSettings Stored = Load();
  EXPECT_EQ(std::to_string(Stored.Bridge.*C.Field), C.Default);
  ASSERT_EQ(Stored.Problems.size(), 1u);
  EXPECT_EQ(Stored.Problems[0], Path() + ": " + C.Key + "=" + std::to_string(C.Outside) + " is outside its list (0 to " +
                                    std::to_string(C.Last) + "); " + C.Default + " (" + C.Item + ") is taken");
  SaveSettingsFile(Path(), Stored);
  EXPECT_EQ(Saved(C.Key), C.Default);
}

// The field is set in memory, bypassing the load check. Both -1, which a QComboBox reports when
// nothing is selected, and the outside number must be saved as the default.
TEST_P(ListKeyTest, APositionOutsideTheListIsNeverSaved) {
  const ListKeyCase& C = GetParam();
  // Each pass reloads because the previous pass's save rewrote the file.
  for (int Position : {-1, C.Outside}) {
    TStoredSettings Stored = Load();
    Stored.Bridge.*C.Field = Position;
    SaveSettingsFile(Path(), Stored);
    EXPECT_EQ(Saved(C.Key), C.Default) << Position;
  }
}

// The test names end in the key, so a failure names the list that broke.
INSTANTIATE_TEST_SUITE_P(Keys, ListKeyTest, ::testing::ValuesIn(kListKeys),
                         [](const auto& Info) { return std::string(Info.param.Key); });

// The value is read as a position if it lies in 0 to size-1, otherwise it is matched against the
// items. If neither applies, the default is taken and Problem is set. Traces: 3 is position 3;
// 9600 is the item at 3; 300 is the item at 1; 4 is neither, giving 2 (2400). Problem is replaced,
// not appended: after -300 it holds only the second message.
TEST(ListPositionFromFile, PositionsItemsAndTheRest) {
  const std::vector<std::string> Items{"110", "300", "2400", "9600"};
  std::string Problem;
  EXPECT_EQ(ListPositionFromFile("Baudrate", 3, Items, 2, Problem), 3);
  EXPECT_EQ(Problem, "");
  EXPECT_EQ(ListPositionFromFile("Baudrate", 9600, Items, 2, Problem), 3);
  EXPECT_EQ(Problem, "");
  EXPECT_EQ(ListPositionFromFile("Baudrate", 300, Items, 2, Problem), 1);
  EXPECT_EQ(ListPositionFromFile("Baudrate", 4, Items, 2, Problem), 2);
  EXPECT_EQ(Problem, "Baudrate=4 is outside its list (0 to 3); 2 (2400) is taken");
  EXPECT_EQ(ListPositionFromFile("Baudrate", -300, Items, 0, Problem), 0);
  EXPECT_EQ(Problem, "Baudrate=-300 is outside its list (0 to 3); 0 (110) is taken");
}

// Hand edits made while the program ran are kept beside the file before the
// save at exit overwrites the keys it owns.
TEST_F(SettingsFileTest, AFileChangedOnDiskIsKeptAsBakBeforeTheSave) {
  // KeepFileChangedOnDisk compares the file as it is now with what Load saw. It returns an empty
  // string when nothing changed; otherwise it returns a message and makes a copy.
  const std::string Bak = Path() + ".bak";
  WriteWholeFile(Path(), "[General]\nDelay=40\n");
  TStoredSettings Stored = Load();
  // Unchanged: no copy, nothing to say.
  EXPECT_EQ(KeepFileChangedOnDisk(Path(), Stored), "");
  EXPECT_FALSE(std::filesystem::exists(Bak));

  // The hand edit starts with a comment line; the .bak copy must hold it byte for byte.
  const std::string Edited = "; tried 60\n[General]\nDelay=60\n";
  WriteWholeFile(Path(), Edited);
  EXPECT_EQ(KeepFileChangedOnDisk(Path(), Stored), Path() + " changed on disk since it was read; the edited file is kept as " +
                                                        Bak + " before the settings are saved");
  EXPECT_EQ(ReadWholeFile(Bak), Edited);
  // The save still writes the in-memory Delay of 40 over the edited 60. Only the .bak keeps 60,
  // and the save leaves the .bak untouched.
  SaveSettingsFile(Path(), Stored);
  EXPECT_EQ(Saved("Delay"), "40");
  EXPECT_EQ(ReadWholeFile(Bak), Edited);
}

// A key the program itself writes at once while it runs ([Ports] from the
// window) is no hand edit; one edited by hand after that write is.
TEST_F(SettingsFileTest, AFileTheProgramWroteItselfIsNoHandEdit) {
  const std::string Bak = Path() + ".bak";
  WriteWholeFile(Path(), "[General]\nDelay=40\n");
  const TStoredSettings Stored = Load();
  // A [Ports] key is written the way the window writes it, and UpdateFile puts it on disk. The
  // test expects this write not to count as a change.
  TIniFile Ports(Path());
  Ports.WriteString("Ports", "COM1", "/dev/ttyUSB0");
  Ports.UpdateFile();
  EXPECT_EQ(KeepFileChangedOnDisk(Path(), Stored), "");
  EXPECT_FALSE(std::filesystem::exists(Bak));
  // A line appended by hand after the program's own write must count as an edit and produce a
  // .bak.
  WriteWholeFile(Path(), ReadWholeFile(Path()) + "COM2=/dev/ttyACM0\n");
  EXPECT_NE(KeepFileChangedOnDisk(Path(), Stored), "");
  EXPECT_TRUE(std::filesystem::exists(Bak));
}

// A file absent at load but created later counts as changed and is copied. A file present at load
// but removed later does not count, and no .bak appears.
TEST_F(SettingsFileTest, AFileMadeOrRemovedWhileRunning) {
  const std::string Bak = Path() + ".bak";
  TStoredSettings Stored = Load();  // no file yet
  EXPECT_EQ(KeepFileChangedOnDisk(Path(), Stored), "");
  WriteWholeFile(Path(), "[Ports]\nCOM1=/dev/ttyUSB0\n");
  EXPECT_NE(KeepFileChangedOnDisk(Path(), Stored), "");
  EXPECT_EQ(ReadWholeFile(Bak), "[Ports]\nCOM1=/dev/ttyUSB0\n");

  // The .bak is removed so the second half starts without a copy left over from the first.
  std::filesystem::remove(Bak);
  WriteWholeFile(Path(), "[General]\n");
  Stored = Load();
  std::filesystem::remove(Path());
  EXPECT_EQ(KeepFileChangedOnDisk(Path(), Stored), "");
  EXPECT_FALSE(std::filesystem::exists(Bak));
}

// The file mixes CRLF line ends, a comment before any section, a lower-case port key with a blank
// before "=", and a foreign section. Load must still find "com3 " as COM3.
TEST_F(SettingsFileTest, SaveKeepsHandWrittenKeysForeignSectionsAndPorts) {
  WriteWholeFile(Path(),
                 "; operator notes\r\n[General]\r\nAccessDeniedMsg=Busy, try later\r\nTop=5\r\nBind=127.0.0.9\r\n"
                 "Metrics=127.0.0.1:9771\r\nAnnounce=1\r\nAnnounceName=Lab bench\r\n[Ports]\r\ncom3 =/dev/ttyUSB0\r\n"
                 "[Other]\r\nKeep=me\r\n");
  TStoredSettings Stored = Load();
  EXPECT_TRUE(Stored.Announce);
  EXPECT_EQ(Stored.AnnounceName, "Lab bench");
  EXPECT_EQ(Stored.Bridge.AccessDeniedMsg, "Busy, try later");
  EXPECT_EQ(Stored.Bridge.Bind, "127.0.0.9");
  EXPECT_EQ(Stored.Metrics, "127.0.0.1:9771");
  EXPECT_EQ(Stored.Bridge.Ports["COM3"], "/dev/ttyUSB0");
  Stored.Connect = true;
  SaveSettingsFile(Path(), Stored);

  TIniFile After(Path());
  EXPECT_EQ(After.ReadString("General", "AccessDeniedMsg", ""), "Busy, try later");
  // Load filled AccessAllowedMsg with its default, yet the save does not add it. Only messages the
  // file already held stay in it.
  EXPECT_FALSE(After.ValueExists("General", "AccessAllowedMsg"));
  EXPECT_EQ(After.ReadString("General", "Bind", ""), "127.0.0.9");
  EXPECT_EQ(After.ReadString("General", "Metrics", ""), "127.0.0.1:9771");
  EXPECT_EQ(After.ReadString("General", "Announce", ""), "1");
  EXPECT_EQ(After.ReadString("General", "AnnounceName", ""), "Lab bench");
  EXPECT_EQ(After.ReadString("Ports", "COM3", ""), "/dev/ttyUSB0");
  EXPECT_EQ(After.ReadString("Other", "Keep", ""), "me");
  EXPECT_EQ(After.ReadInteger("General", "Connect", 0), 1);
  EXPECT_NE(ReadWholeFile(Path()).find("; operator notes"), std::string::npos);
}

// The keys of [General] added by hand for a service: read, and never
// written, so a save neither adds them nor drops them.
struct HandKeyCase {
  // Dtr and Rts are nullopt when the key is absent or unreadable. KeepAlive is 60 unless a number
  // is given, and 0 is kept as 0.
  const char* Name;
  const char* Lines;
  std::optional<bool> Dtr, Rts;
  int KeepAlive;
  bool Takeover;
  const char* RemoteLineSettings = "";
};

void PrintTo(const HandKeyCase& C, std::ostream* Out) { *Out << C.Name; }

class HandKeyTest : public SettingsFileTest, public ::testing::WithParamInterface<HandKeyCase> {};

// After the save the file must still begin with the text written, and each hand key appears in the
// saved file only if it was in the input.
TEST_P(HandKeyTest, ReadAndKeptAsWritten) {
  const HandKeyCase& C = GetParam();
  const std::string Text = std::string("[General]\n") + C.Lines;
  WriteWholeFile(Path(), Text);
  TStoredSettings Stored = Load();
  EXPECT_EQ(Stored.Bridge.Dtr, C.Dtr);
  EXPECT_EQ(Stored.Bridge.Rts, C.Rts);
  EXPECT_EQ(Stored.Bridge.KeepAliveSeconds, C.KeepAlive);
  EXPECT_EQ(Stored.Bridge.Takeover, C.Takeover);
  EXPECT_EQ(Stored.Bridge.RemoteLineSettings, C.RemoteLineSettings);
  SaveSettingsFile(Path(), Stored);
  const std::string Saved = ReadWholeFile(Path());
  // rfind with start position 0 can only match at the beginning, so this checks that Saved starts
  // with Text.
  EXPECT_EQ(Saved.rfind(Text, 0), 0u) << Saved;
  for (const char* Key : {"DTR=", "RTS=", "KeepAlive=", "Takeover=", "RemoteLineSettings="})
    EXPECT_EQ(Saved.find(Key) == std::string::npos, Text.find(Key) == std::string::npos) << Key;
}

// "on" and "off" are read in any case. Values like "maybe" or "soon" leave the defaults in place.
INSTANTIATE_TEST_SUITE_P(
    Keys, HandKeyTest,
    ::testing::Values(HandKeyCase{"Absent", "", std::nullopt, std::nullopt, 60, false},
                      HandKeyCase{"AllGiven", "DTR=off\nRTS=on\nKeepAlive=7\nTakeover=1\nRemoteLineSettings=apply\n", false,
                                  true, 7, true, "apply"},
                      HandKeyCase{"KeepAliveOff", "KeepAlive=0\nTakeover=0\n", std::nullopt, std::nullopt, 0, false},
                      HandKeyCase{"Unreadable", "DTR=maybe\nKeepAlive=soon\n", std::nullopt, std::nullopt, 60, false},
                      HandKeyCase{"AnyCase", "dtr=ON\nrts=Off\n", true, false, 60, false}),
    [](const auto& Info) { return std::string(Info.param.Name); });

// The TLS port's keys, added by hand: read, never written; the files are
// named from the settings file's name when absent or empty.
struct TlsKeyCase {
  const char* Name;
  const char* Lines;
  uint16_t Port;
  const char* Certificate;
  const char* Key;
  const char* ClientCA;
};

void PrintTo(const TlsKeyCase& C, std::ostream* Out) { *Out << C.Name; }

class TlsKeyTest : public SettingsFileTest, public ::testing::WithParamInterface<TlsKeyCase> {};

// The TLS keys follow the same rule: the saved file must begin with the input unchanged, and no
// TLS key is added or dropped.
TEST_P(TlsKeyTest, ReadAndKeptAsWritten) {
  const TlsKeyCase& C = GetParam();
  const std::string Text = std::string("[General]\n") + C.Lines;
  WriteWholeFile(Path(), Text);
  TStoredSettings Stored = Load();
  EXPECT_EQ(Stored.Bridge.TlsPort, C.Port);
  EXPECT_EQ(Stored.Bridge.TlsCertificate, C.Certificate);
  EXPECT_EQ(Stored.Bridge.TlsKey, C.Key);
  EXPECT_EQ(Stored.Bridge.TlsClientCA, C.ClientCA);
  SaveSettingsFile(Path(), Stored);
  const std::string Saved = ReadWholeFile(Path());
  EXPECT_EQ(Saved.rfind(Text, 0), 0u) << Saved;
  for (const char* Key : {"TLSPort=", "TLSCert=", "TLSKey=", "TLSClientCA="})
    EXPECT_EQ(Saved.find(Key) == std::string::npos, Text.find(Key) == std::string::npos) << Key;
}

// Absent or empty file names fall back to quillan.crt and quillan.key, while the client CA stays
// empty. A port of 0 is kept as 0.
INSTANTIATE_TEST_SUITE_P(
    Keys, TlsKeyTest,
    ::testing::Values(TlsKeyCase{"Absent", "", 0, "quillan.crt", "quillan.key", ""},
                      TlsKeyCase{"AllGiven", "TLSPort=2424\nTLSCert=/etc/q/s.crt\nTLSKey=s.key\nTLSClientCA=ca.pem\n",
                                 2424, "/etc/q/s.crt", "s.key", "ca.pem"},
                      TlsKeyCase{"EmptyNames", "TLSPort=2424\nTLSCert=\nTLSKey=\nTLSClientCA=\n", 2424,
                                 "quillan.crt", "quillan.key", ""},
                      TlsKeyCase{"PortOff", "TLSPort=0\n", 0, "quillan.crt", "quillan.key", ""}),
    [](const auto& Info) { return std::string(Info.param.Name); });

// --- The window's controls and the bridge's settings ---------------------------

using ControlSettingsTest = TWindowTest;

// Every change of a control reaches the bridge at once; a value a list cannot
// show (an index outside it) is what the bridge goes by, as the save writes it.
TEST_F(ControlSettingsTest, ChangedControlsReachTheBridge) {
  // Each control is wired so that a change reaches Bridge.Settings() without an explicit apply.
  // Index 256 is kept as given.
  Form.ComPortBox->setCurrentIndex(256);
  Form.AccessModeBox->setCurrentIndex(2);
  Form.PortEdit->setText("2323");
  Form.LogConnectionsCheck->setChecked(true);
  const TBridgeSettings& S = Bridge.Settings();
  EXPECT_EQ(S.ComPort, 256);
  EXPECT_EQ(S.AccessMode, 2);
  EXPECT_EQ(S.ServerPort, "2323");
  EXPECT_TRUE(S.LogConnections);

  // A baud rate of 99 is outside the list, so ShowSettings leaves the combo at -1, and the bridge
  // then holds -1 as well. MaxLength stays as the text "0004".
  TBridgeSettings Odd = Bridge.Settings();
  Odd.Baudrate = 99;
  Odd.MaxLength = "0004";
  Odd.LogFileName = "logs/bridge.txt";
  Bridge.ApplySettings(Odd);
  Form.ShowSettings(Odd);
  EXPECT_EQ(Form.BaudrateBox->currentIndex(), -1);
  EXPECT_EQ(Bridge.Settings().Baudrate, -1);
  EXPECT_EQ(Form.MaxLengthEdit->text(), "0004");
  // The group title shows only the log file's name, without its folder.
  EXPECT_EQ(Form.LogGroup->title(), "Log to File - bridge.txt");
}

// A client of the RFC 2217 port changes the line under "apply": the lists
// follow the bridge, and the settings kept for the file stay as chosen.
TEST_F(ControlSettingsTest, ALineChangedByARemoteClientIsShown) {
  // The session needs both a server port and an RFC 2217 port; each is taken unused on loopback.
  // "apply" lets the remote client change the line.
  TBridgeSettings S = Bridge.Settings();
  S.ComPort = NullDeviceIndex;
  S.ServerPort = std::to_string(UnusedLoopbackPort());
  S.Rfc2217Port = UnusedLoopbackPort();
  S.RemoteLineSettings = "apply";
  S.Baudrate = 12;  // 115200
  Bridge.ApplySettings(S);
  Form.ShowSettings(S);
  // Start runs through Dispatch, and the session must be running before the client connects.
  Dispatch([this] { Bridge.Start(); });
  ASSERT_TRUE(Bridge.SessionRunning());
  TLoopbackPeer Client(S.Rfc2217Port);
  // WILL COM-PORT-OPTION, then SET-BAUDRATE 57600.
  ASSERT_TRUE(Client.Send(std::string("\xFF\xFB\x2C\xFF\xFA\x2C\x01\x00\x00\xE1\x00\xFF\xF0", 13)));
  const std::string Answer("\xFF\xFA\x2C\x65\x00\x00\xE1\x00", 8);
  // The client's input is polled until the expected answer appears or the limit of 3000 passes.
  ASSERT_TRUE(WaitUntil([&] {
    Client.ReadAvailable();
    return Client.Received().find(Answer) != std::string::npos;
  }, 3000));
  // The list and Bridge.Settings() follow the client to position 11. SettingsToSave still holds
  // 12, the value chosen before, which is what a save would write.
  EXPECT_EQ(Form.BaudrateBox->currentIndex(), 11);
  EXPECT_EQ(Bridge.Settings().Baudrate, 11);
  EXPECT_EQ(Bridge.SettingsToSave().Baudrate, 12);
}

// A value that is no number is replaced by its default when a session reads
// it, and the edit shows the default.
TEST_F(ControlSettingsTest, ACorrectedValueIsShownInItsEdit) {
  // The non-numeric texts stay in the edits until TakeGatheringSettings reads them. They are then
  // replaced by 30 and 1, the same defaults a missing file gives.
  Form.MinDelayEdit->setText("abc");
  Form.MaxLengthEdit->setText("x");
  Dispatch([this] { Bridge.TakeGatheringSettings(); });
  EXPECT_EQ(Form.MinDelayEdit->text(), "30");
  EXPECT_EQ(Form.MaxLengthEdit->text(), "1");
  // 99999 is above 65535, the largest TCP port. setText does not emit editingFinished, so the
  // signal is emitted by hand. The edit falls back to 23 and the bridge does not listen.
  Form.PortEdit->setText("99999");
  Q_EMIT Form.PortEdit->editingFinished();
  EXPECT_EQ(Form.PortEdit->text(), "23");
  EXPECT_FALSE(Bridge.Listening());
}

// A position saved under another screen layout would put the window out of
// reach; one still mostly on a screen stays where it was.
TEST_F(ControlSettingsTest, WindowOffEveryScreenMovesOntoThePrimaryOne) {
  // The first two numbers are Top and Left, so the window starts far below and to the left of any
  // screen. It must end up wholly on the primary screen.
  const QRect Screen = QGuiApplication::primaryScreen()->geometry();
  Form.Start({5000, -9000, true}, false);
  EXPECT_TRUE(Screen.contains(QRect(Form.pos(), Form.size()))) << Form.x() << "," << Form.y();

  // A left edge 100 pixels short of the screen's right side leaves only a strip visible, so the
  // window is moved fully on screen.
  Form.Start({20, Screen.right() - 100, true}, false);
  EXPECT_TRUE(Screen.contains(QRect(Form.pos(), Form.size())));  // a quarter on screen is too little
  // This leaves about three quarters of the width on screen. For example, with the right edge at
  // 1919 and a width of 400, the left edge is 1619, and that position is kept unchanged.
  const int MostlyOn = Screen.right() - Form.width() * 3 / 4;
  Form.Start({20, MostlyOn, true}, false);
  EXPECT_EQ(Form.pos(), QPoint(MostlyOn, 20));
}

}  // namespace
