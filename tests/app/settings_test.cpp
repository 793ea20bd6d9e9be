// The settings file: defaults, the conversion notes, and a save that keeps
// everything it does not own.

#include <QCheckBox>
#include <QGuiApplication>
#include <QScreen>
#include <QComboBox>
#include <QLineEdit>
#include <gtest/gtest.h>

#include "app/Unit1.h"
#include "platform/inifile.h"
#include "platform/serial.h"
#include "tests/support/files.h"
#include "tests/support/form_test.h"

namespace {

class SettingsTest : public TFormTest {
protected:
  TForm1::TStartFlags Load() { return Form.LoadSettings(TIniFile(Form.SettingsFileName())); }
  std::string Saved(const std::string& Key) {
    return TIniFile(Form.SettingsFileName()).ReadString("General", Key, "<missing>");
  }
};

TEST_F(SettingsTest, MissingFileGivesTheDefaults) {
  const auto Flags = Load();
  EXPECT_EQ(Form.pos(), QPoint(100, 10));
  EXPECT_EQ(Form.RadioGroup4->currentText(), "COM1");
  EXPECT_EQ(Form.RadioGroup1->currentText(), "2400");
  EXPECT_EQ(Form.RadioGroup2->currentText(), "None");
  EXPECT_EQ(Form.RadioGroup3->currentText(), "8");
  EXPECT_EQ(Form.CBSTB->currentText(), "1");
  EXPECT_EQ(Form.CBFLC->currentText(), "None");
  EXPECT_EQ(Form.CBTDMA->currentText(), "RDS");
  EXPECT_EQ(Form.CBBS->currentText(), "16 kB");
  EXPECT_EQ(Form.ServerPortEdit->text(), "23");
  EXPECT_EQ(Form.Edit1->text(), "30");
  EXPECT_EQ(Form.Edit2->text(), "1");
  for (QCheckBox* Box : {Form.TX, Form.RX, Form.ER, Form.CC}) EXPECT_FALSE(Box->isChecked());
  EXPECT_EQ(Form.Bridge.AccessDeniedMsg,
            "You do not have access to the remote serial port at this time, please wait.");
  EXPECT_EQ(Form.Bridge.AccessAllowedMsg, "You have gained access to the remote serial port now.");
  EXPECT_EQ(Form.SaveDialog1.FileName, "");
  EXPECT_FALSE(Flags.Hidden);
  EXPECT_FALSE(Flags.Connect);
}

TEST_F(SettingsTest, FirstSaveWritesEveryKeyInOrder) {
  Load();
  Form.SaveSettings(false);
  EXPECT_EQ(ReadWholeFile(Form.SettingsFileName()),
            "[General]\nTop=10\nLeft=100\nCOMPort=0\nBaudrate=4\nParity=2\nDatabits=4\nStopbits=0\nFlowControl=0\n"
            "TDMA=9\nTXBuffer=4\nPort=23\nDelay=30\nLength=1\nHidden=1\nConnect=0\nLogTX=0\nLogRX=0\nLogER=0\n"
            "LogCC=0\nFile=\n");
}

struct ValueCase {
  const char* Name;
  const char* Line;
  const char* Key;
  const char* Expected;  // what the save writes back
};

class SettingsValueTest : public SettingsTest, public ::testing::WithParamInterface<ValueCase> {};

TEST_P(SettingsValueTest, LoadedValueIsSavedBack) {
  WriteWholeFile(Form.SettingsFileName(), std::string("[General]\n") + GetParam().Line + "\n");
  Load();
  Form.SaveSettings(false);
  EXPECT_EQ(Saved(GetParam().Key), GetParam().Expected);
}

INSTANTIATE_TEST_SUITE_P(
    Notes, SettingsValueTest,
    ::testing::Values(ValueCase{"IndexBeyondTheList", "COMPort=300", "COMPort", "-1"},
                      ValueCase{"NullDevice", "COMPort=256", "COMPort", "256"},
                      ValueCase{"HexTop", "Top=0x20", "Top", "32"},
                      ValueCase{"NonNumericTop", "Top=abc", "Top", "10"},
                      ValueCase{"BareHexPrefix", "Left=0x", "Left", "100"},
                      ValueCase{"EmptyIntegerTakesDefault", "TDMA=", "TDMA", "9"},
                      ValueCase{"EmptyTextIsPresent", "Port=", "Port", ""},
                      ValueCase{"CaseInsensitiveKey", "tdma=3", "TDMA", "3"},
                      ValueCase{"AnyNonZeroIsTrue", "LogCC=7", "LogCC", "1"},
                      ValueCase{"TextKeptAsTyped", "Delay=abc", "Delay", "abc"},
                      ValueCase{"LongPortKeptWhole", "Port=0002323", "Port", "0002323"},
                      ValueCase{"LongDelayKeptWhole", "Delay=0000300", "Delay", "0000300"},
                      ValueCase{"LongLengthKeptWhole", "Length=0004", "Length", "0004"}),
    [](const auto& Info) { return std::string(Info.param.Name); });

TEST_F(SettingsTest, SaveKeepsHandWrittenMessagesForeignSectionsAndPorts) {
  WriteWholeFile(Form.SettingsFileName(),
                 "; operator notes\r\n[General]\r\nAccessDeniedMsg=Busy, try later\r\nTop=5\r\n"
                 "[Ports]\r\nCOM3=/dev/ttyUSB0\r\n[Other]\r\nKeep=me\r\n");
  Load();
  EXPECT_EQ(Form.Bridge.AccessDeniedMsg, "Busy, try later");
  EXPECT_EQ(Form.VaComm1->Ports["COM3"], "/dev/ttyUSB0");
  Form.SaveSettings(true);

  TIniFile After(Form.SettingsFileName());
  EXPECT_EQ(After.ReadString("General", "AccessDeniedMsg", ""), "Busy, try later");
  EXPECT_FALSE(After.ValueExists("General", "AccessAllowedMsg"));
  EXPECT_EQ(After.ReadString("Ports", "COM3", ""), "/dev/ttyUSB0");
  EXPECT_EQ(After.ReadString("Other", "Keep", ""), "me");
  EXPECT_EQ(After.ReadInteger("General", "Connect", 0), 1);
  EXPECT_NE(ReadWholeFile(Form.SettingsFileName()).find("; operator notes"), std::string::npos);
}

// A position saved under another screen layout would put the window out of
// reach; one still mostly on a screen stays where it was.
TEST_F(SettingsTest, WindowOffEveryScreenMovesOntoThePrimaryOne) {
  const QRect Screen = QGuiApplication::primaryScreen()->geometry();
  WriteWholeFile(Form.SettingsFileName(), "[General]\nTop=5000\nLeft=-9000\n");
  Load();
  EXPECT_TRUE(Screen.contains(QRect(Form.pos(), Form.size()))) << Form.x() << "," << Form.y();

  WriteWholeFile(Form.SettingsFileName(), "[General]\nTop=20\nLeft=" + std::to_string(Screen.right() - 100) + "\n");
  Load();
  EXPECT_TRUE(Screen.contains(QRect(Form.pos(), Form.size())));  // a quarter on screen is too little
  const int MostlyOn = Screen.right() - Form.width() * 3 / 4;
  WriteWholeFile(Form.SettingsFileName(), "[General]\nTop=20\nLeft=" + std::to_string(MostlyOn) + "\n");
  Load();
  EXPECT_EQ(Form.pos(), QPoint(MostlyOn, 20));
}

TEST_F(SettingsTest, ChangedControlsAreSaved) {
  Load();
  Form.RadioGroup4->setCurrentIndex(256);
  Form.CBTDMA->setCurrentIndex(2);
  Form.ServerPortEdit->setText("2323");
  Form.CC->setChecked(true);
  Form.SaveDialog1.FileName = "logs/bridge.txt";
  Form.SaveSettings(false);
  EXPECT_EQ(Saved("COMPort"), "256");
  EXPECT_EQ(Saved("TDMA"), "2");
  EXPECT_EQ(Saved("Port"), "2323");
  EXPECT_EQ(Saved("LogCC"), "1");
  EXPECT_EQ(Saved("File"), "logs/bridge.txt");
}

}  // namespace
