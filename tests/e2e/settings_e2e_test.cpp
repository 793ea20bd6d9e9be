// Settings edited by hand, with the real program: a rate written as a rate
// opens the device at that rate, a position outside its list takes the
// default and says so, nothing is saved as -1, and a file edited while the
// program runs is kept as quillan.ini.bak before the save at exit.

#include <QFile>

#include <ostream>
#include <string>

#include "tests/e2e/e2e_fixture.h"

namespace {

struct HandRateCase {
  const char* Name;
  const char* Value;    // Baudrate= as written by hand
  long Rate;            // the rate the device is opened at
  const char* Saved;    // Baudrate= after the save at exit
  const char* Problem;  // on standard error, or nullptr for nothing
};

void PrintTo(const HandRateCase& C, std::ostream* Out) { *Out << C.Name; }

const HandRateCase kHandRates[] = {
    {"RateAsItIs", "9600", 9600, "6", nullptr},
    {"Position", "6", 9600, "6", nullptr},
    {"NewRateAsItIs", "921600", 921600, "17", nullptr},
    {"NewRatePosition", "16", 460800, "16", nullptr},
    {"OutsideTheList", "99", 2400, "4", "Baudrate=99 is outside its list (0 to 17); 4 (2400) is taken"},
    {"NegativePosition", "-1", 2400, "4", "Baudrate=-1 is outside its list (0 to 17); 4 (2400) is taken"},
};

class HandRateTest : public E2ETest, public ::testing::WithParamInterface<HandRateCase> {};

TEST_P(HandRateTest, OpensTheDeviceAtTheRateAndSavesItsPosition) {
  const HandRateCase& C = GetParam();
  WriteSettings({{"Baudrate", C.Value}});
  StartProgram();
  std::string Output;
  EXPECT_TRUE(WaitUntil(
      [&] {
        Output += Program->Output();
        return Device->SlaveSettings().Rate == C.Rate;
      },
      10000))
      << "the device is at " << Device->SlaveSettings().Rate << "\n"
      << Output;
  StopProgram();
  Output += Program->Output();
  EXPECT_EQ(Setting("Baudrate"), C.Saved);
  if (C.Problem)
    EXPECT_TRUE(Contains(Output, "<4>" + Temp.File("quillan.ini") + ": " + C.Problem + "\n")) << Output;
  else
    EXPECT_FALSE(Contains(Output, "outside its list")) << Output;
  EXPECT_FALSE(Contains(ReadWholeFile(Temp.File("quillan.ini")), "=-1"));
}

INSTANTIATE_TEST_SUITE_P(Rates, HandRateTest, ::testing::ValuesIn(kHandRates),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// Every list of the file outside its list at once: each named, each saved as
// its default.
TEST_F(E2ETest, EveryListOutsideItsListIsSavedAsItsDefault) {
  WriteSettings({{"COMPort", "0"}, {"Parity", "7"}, {"Databits", "-3"}, {"Stopbits", "5"}, {"FlowControl", "8"},
                 {"TDMA", "12"}, {"TXBuffer", "40"}});
  StartProgram();
  StopProgram();
  const std::string Output = Program->Output();
  for (const char* Key : {"Parity=7", "Databits=-3", "Stopbits=5", "FlowControl=8", "TDMA=12", "TXBuffer=40"})
    EXPECT_TRUE(Contains(Output, std::string(Key) + " is outside its list")) << Key << "\n" << Output;
  const std::map<std::string, std::string> Defaults = {{"Parity", "2"},      {"Databits", "4"}, {"Stopbits", "0"},
                                                       {"FlowControl", "0"}, {"TDMA", "9"},     {"TXBuffer", "4"}};
  for (const auto& [Key, Default] : Defaults) EXPECT_EQ(Setting(Key), Default) << Key;
  EXPECT_FALSE(Contains(ReadWholeFile(Temp.File("quillan.ini")), "=-1"));
}

TEST_F(E2ETest, AFileEditedWhileRunningIsKeptAsBak) {
  WriteSettings({{"Delay", "10"}});
  StartProgram();
  // The operator edits the file while the program runs.
  std::string Edited = "; Delay raised for the slow encoder\n" + ReadWholeFile(Temp.File("quillan.ini"));
  const size_t At = Edited.find("Delay=10\n");
  ASSERT_NE(At, std::string::npos);
  Edited.replace(At, 9, "Delay=250\n");
  WriteWholeFile(Temp.File("quillan.ini"), Edited);
  StopProgram();
  const std::string Bak = Temp.File("quillan.ini.bak");
  EXPECT_EQ(ReadWholeFile(Bak), Edited);
  EXPECT_TRUE(Contains(Program->Output(), "<4>" + Temp.File("quillan.ini") +
                                              " changed on disk since it was read; the edited file is kept as " +
                                              Bak + " before the settings are saved\n"));
  // The save writes the program's values over the file; the comment stays.
  EXPECT_EQ(Setting("Delay"), "10");
  EXPECT_TRUE(Contains(ReadWholeFile(Temp.File("quillan.ini")), "; Delay raised for the slow encoder"));
}

TEST_F(E2ETest, AFileLeftAloneIsSavedWithoutACopy) {
  WriteSettings({});
  StartProgram();
  StopProgram();
  EXPECT_FALSE(QFile::exists(QString::fromStdString(Temp.File("quillan.ini.bak"))));
  EXPECT_FALSE(Contains(Program->Output(), "changed on disk"));
}

// A value longer than the 2047 characters the reader takes is refused in
// words, never cut: here the first 2047 characters of COM1's value name the
// device itself (slashes repeat freely in a path), so a cut would open and
// serve it. The device stays shut; the too-long message text gives way to
// its default.
TEST_F(E2ETest, ValuesLongerThanTheReaderTakesAreRefusedNotCut) {
  WriteSettings({});
  const std::string Link = DeviceLink();
  const size_t Slash = Link.rfind('/');
  const std::string Padded = Link.substr(0, Slash) + std::string(2047 - Link.size(), '/') + Link.substr(Slash);
  ASSERT_EQ(Padded.size(), 2047u);
  const std::string AbsentDevice = Padded + "-absent";
  const std::string Message(2100, 'm');
  std::string Text = ReadWholeFile(Temp.File("quillan.ini"));
  Text.replace(Text.find("COM1=" + Link), 5 + Link.size(), "COM1=" + AbsentDevice);
  Text.replace(Text.find("[General]\n"), 10, "[General]\nAccessDeniedMsg=" + Message + "\n");
  WriteWholeFile(Temp.File("quillan.ini"), Text);
  StartProgram();
  std::string Err;
  const std::string Ini = Temp.File("quillan.ini");
  EXPECT_TRUE(WaitForOutput(*Program, Err, "<3>Can't open COM1 - Cannot open COM1: its device name is longer than 2047 characters"))
      << Err;
  StopProgram();
  Err += Program->Output();
  EXPECT_TRUE(Contains(Err, "<4>" + Ini + ": [Ports] COM1= is 2054 characters long, more than the 2047 a setting "
                            "may have; it is refused and COM1 opens no device\n"))
      << Err;
  EXPECT_TRUE(Contains(Err, "<4>" + Ini + ": AccessDeniedMsg= is 2100 characters long, more than the 2047 a "
                            "setting may have; it is refused and the default taken\n"))
      << Err;
  EXPECT_FALSE(Contains(Err, "COM port opened")) << Err;
  // The refused values stay in the file as they were written.
  const std::string Saved = ReadWholeFile(Ini);
  EXPECT_TRUE(Contains(Saved, "COM1=" + AbsentDevice + "\n"));
  EXPECT_TRUE(Contains(Saved, "AccessDeniedMsg=" + Message + "\n"));
}

}  // namespace
