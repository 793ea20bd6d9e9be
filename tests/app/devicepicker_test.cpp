// The device of a "COM Port" item, chosen from the window: the tooltips name
// the device an item opens, the list's menu offers the devices present and
// a path typed in, and the choice reaches the bridge's next open and the
// settings file's [Ports] at once, keeping everything else in the file.

#include <QAbstractItemView>
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QHelpEvent>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>

#include "app/comportdevice.h"
#include "app/settingsfile.h"
#include "platform/inifile.h"
#include "tests/app/window_fixture.h"
#include "tests/support/files.h"
#include "tests/support/loopback.h"
#include "tests/support/pty.h"
#include "tests/support/stderrcapture.h"
#include "tests/support/wait.h"

using namespace quillan;

namespace {

// The menu's commands: its lines that are no separators.
std::vector<QAction*> Lines(QMenu& Menu) {
  // Separators are skipped so that indexes count commands only; the tests below use Shown[1] and
  // Lines(...)[1] on that basis.
  std::vector<QAction*> Result;
  for (QAction* Action : Menu.actions())
    if (!Action->isSeparator()) Result.push_back(Action);
  return Result;
}

// Fixture for the device choice of a "COM Port" item. Before each test it writes a settings file
// with comments, a lower-case "com2" key and an unrelated section, so that later reads can check
// they survive a save. It makes a file with a symlink to it, and stubs the window's device listing
// and path dialog with the test's own fields.
class DevicePickerTest : public TWindowTest {
protected:
  DevicePickerTest() {
    WriteWholeFile(Temp.File("quillan.ini"),
                   "; Bench 3, radio encoder\n[General]\nPort=2323\nTop=40\n\n[Ports]\n; the modem\ncom2=/dev/ttyUSB9\n\n"
                   "[Other]\nKeep=me\n");
    // An empty regular file and a link to it give the link-and-node pair that the menu and tooltip
    // show as "link -> node".
    WriteWholeFile(Temp.File("ttyUSB0"), "");
    std::filesystem::create_symlink(Temp.File("ttyUSB0"), Temp.File("usb-FTDI_A1B2C3"));
    // The first entry has a link, its node, maker, model and serial, with the last field true. The
    // second has no details and false, which the menu shows as "  - no access".
    Found = {{Temp.File("usb-FTDI_A1B2C3"), Temp.File("ttyUSB0"), "FTDI", "FT232R USB UART", "A1B2C3", true},
             {Temp.File("ttyACM0"), Temp.File("ttyACM0"), "", "", "", false}};
    // The lambda reads Found on every call, so clearing Found later changes the next menu that is
    // built.
    Form.ListDevices = [this] { return Found; };
    Form.AskDevicePath = [this](QString& Path) {
      Asked = Path;
      if (!Answer) return false;
      Path = *Answer;
      return true;
    };
  }

  // Builds the menu of the item at Index and triggers its line starting with Text.
  void Choose(int Index, const QString& Text) {
    // The current index is set first because BuildDeviceMenu builds the menu for the current item.
    Form.ComPortBox->setCurrentIndex(Index);
    // The unique_ptr deletes the menu on return; the triggered line has already acted by then.
    std::unique_ptr<QMenu> Menu(Form.BuildDeviceMenu());
    for (QAction* Line : Lines(*Menu))
      if (Line->text().startsWith(Text)) return Line->trigger();
    // Non-fatal, so the test goes on and its later checks report what did not change.
    ADD_FAILURE() << "no line " << Text.toStdString();
  }

  std::string Saved(const char* Section, const char* Key) const {
    return TIniFile(Temp.File("quillan.ini")).ReadString(Section, Key, "<none>");
  }

  // The closed list's tooltip, as it shows.
  QString ListTip() {
    // A tooltip event is sent because the box fills its tooltip when the event arrives; the return
    // reads the text it then carries.
    QHelpEvent Ask(QEvent::ToolTip, {5, 5}, Form.ComPortBox->mapToGlobal(QPoint(5, 5)));
    QApplication::sendEvent(Form.ComPortBox, &Ask);
    return Form.ComPortBox->toolTip();
  }

  std::vector<TSerialDevice> Found;
  std::optional<QString> Answer;
  QString Asked;
};

TEST_F(DevicePickerTest, TheMenuSaysWhatTheItemOpensAndOffersTheDevicesPresent) {
  // An immediately called lambda copies the current settings, points COM1 at a path with no file
  // behind it, and applies the copy.
  Bridge.ApplySettings([&] {
    TBridgeSettings S = Bridge.Settings();
    S.Ports["COM1"] = Temp.File("ttyUSB7");
    return S;
  }());
  Form.ComPortBox->setCurrentIndex(0);
  std::unique_ptr<QMenu> Menu(Form.BuildDeviceMenu());
  const std::vector<QAction*> Shown = Lines(*Menu);
  // There are four commands: a disabled line naming what COM1 opens, one line per entry of Found,
  // and "Other device...".
  ASSERT_EQ(Shown.size(), 4u);
  EXPECT_EQ(Shown[0]->text().toStdString(), "COM1 opens " + Temp.File("ttyUSB7") + " (not present)");
  EXPECT_FALSE(Shown[0]->isEnabled());
  EXPECT_EQ(Shown[1]->text().toStdString(), Temp.File("usb-FTDI_A1B2C3") + " -> " + Temp.File("ttyUSB0") +
                                                "  (FTDI FT232R USB UART, serial A1B2C3)");
  EXPECT_EQ(Shown[2]->text().toStdString(), Temp.File("ttyACM0") + "  - no access");
  EXPECT_EQ(Shown[3]->text(), "Other device...");
  // Both device lines can be checked, but neither is, because COM1's path matches neither entry.
  for (QAction* Device : {Shown[1], Shown[2]}) {
    EXPECT_TRUE(Device->isCheckable());
    EXPECT_FALSE(Device->isChecked());
  }

  // With nothing found the menu keeps three commands: the header, a disabled "No serial device
  // found", and "Other device...".
  Found.clear();
  std::unique_ptr<QMenu> Empty(Form.BuildDeviceMenu());
  ASSERT_EQ(Lines(*Empty).size(), 3u);
  EXPECT_EQ(Lines(*Empty)[1]->text(), "No serial device found");
  EXPECT_FALSE(Lines(*Empty)[1]->isEnabled());

  // "(Null)" opens no device: nothing to choose.
  Form.ComPortBox->setCurrentIndex(NullDeviceIndex);
  std::unique_ptr<QMenu> Null(Form.BuildDeviceMenu());
  ASSERT_EQ(Lines(*Null).size(), 1u);
  EXPECT_EQ(Lines(*Null)[0]->text(), "(Null) opens no device: what clients send is dropped");
}

TEST_F(DevicePickerTest, AChosenDeviceIsUsedAtOnceAndWrittenToPortsKeepingTheRestOfTheFile) {
  const std::string Link = Temp.File("usb-FTDI_A1B2C3");
  // The match is on a prefix because the device line adds " -> node" and the details after the
  // path.
  Choose(0, QString::fromStdString(Link));

  EXPECT_EQ(Bridge.Settings().Ports.at("COM1"), Link);
  EXPECT_EQ(Bridge.DevicePath(), Link);
  EXPECT_EQ(Saved("Ports", "COM1"), Link);
  // Every other key, section and comment stays; the item a key names keeps its spelling.
  const std::string File = ReadWholeFile(Temp.File("quillan.ini"));
  // Each fragment is searched for in the whole file text, so comments, blank-line layout and the
  // [Other] section must survive the write of [Ports].
  for (const char* Kept : {"; Bench 3, radio encoder\n", "Port=2323\nTop=40\n", "; the modem\ncom2=/dev/ttyUSB9\n",
                           "[Other]\nKeep=me\n"})
    EXPECT_NE(File.find(Kept), std::string::npos) << Kept << " in\n" << File;

  // The tooltip names the device and the node the link leads to.
  EXPECT_TRUE(ListTip().startsWith(QString::fromStdString("COM1 opens " + Link + " -> " + Temp.File("ttyUSB0"))))
      << ListTip().toStdString();
  // The next menu shows the choice.
  std::unique_ptr<QMenu> Again(Form.BuildDeviceMenu());
  EXPECT_TRUE(Lines(*Again)[1]->isChecked());
  EXPECT_FALSE(Lines(*Again)[2]->isChecked());

  // A key the file spells in another case is updated in place, not doubled.
  Choose(1, QString::fromStdString(Temp.File("ttyACM0")));
  EXPECT_EQ(Saved("Ports", "COM2"), Temp.File("ttyACM0"));
  const std::string After = ReadWholeFile(Temp.File("quillan.ini"));
  EXPECT_NE(After.find("com2=" + Temp.File("ttyACM0") + "\n"), std::string::npos) << After;
  EXPECT_EQ(After.find("/dev/ttyUSB9"), std::string::npos) << After;

  // The next start reads the choices back.
  const TStoredSettings Next = LoadSettingsFile(Temp.File("quillan.ini"));
  EXPECT_EQ(Next.Bridge.Ports.at("COM1"), Link);
  EXPECT_EQ(Next.Bridge.Ports.at("COM2"), Temp.File("ttyACM0"));
}

TEST_F(DevicePickerTest, APathTypedInIsOpenedByTheNextRun) {
  TPtyPair Device;
  ASSERT_TRUE(Device.Ok());
  // The blanks around the path must be trimmed before it is saved and opened.
  Answer = QString::fromStdString("  " + Device.SlavePath() + " ");
  Choose(2, QStringLiteral("Other device..."));
  // Asked holds the path the dialog was started with, which is what COM3 opens before any choice.
  EXPECT_EQ(Asked, "/dev/ttyS2");  // the dialog starts from what the item opens now
  EXPECT_EQ(Saved("Ports", "COM3"), Device.SlavePath());

  // A free loopback port, so that "Run!" can start a session on it.
  Form.PortEdit->setText(QString::number(UnusedLoopbackPort()));
  Form.RunButton->click();
  ASSERT_TRUE(Bridge.SessionRunning()) << Bridge.LastError().Text;
  EXPECT_EQ(Bridge.DevicePath(), Device.SlavePath());
  TLoopbackPeer Client(Bridge.Server().Port());
  ASSERT_TRUE(Client.IsOpen());
  // Waits up to 5000 ms for the bridge to count the client before bytes are sent through it.
  ASSERT_TRUE(WaitUntil([&] { return Bridge.ClientCount() == 1; }, 5000));
  Client.Send("AT\r");
  // Three bytes sent by the client must arrive unchanged on the pty that COM3 now opens.
  EXPECT_EQ(Device.ReadExactly(3), "AT\r");
}

TEST_F(DevicePickerTest, ACancelOrAPathThatCannotBeADeviceChangesNothing) {
  Choose(2, QStringLiteral("Other device..."));  // cancelled
  // A relative path is refused; the reason goes to stderr and into the list's tooltip.
  Answer = QStringLiteral("dev/ttyUSB0");
  StderrCapture Errors;
  Choose(2, QStringLiteral("Other device..."));
  const std::string Said = Errors.Text();
  EXPECT_EQ(Bridge.Settings().Ports.count("COM3"), 0u);
  EXPECT_EQ(Saved("Ports", "COM3"), "<none>");
  EXPECT_NE(Said.find("COM3 not changed: give the whole path, such as /dev/ttyUSB0"), std::string::npos) << Said;
  EXPECT_TRUE(ListTip().contains("COM3 not changed: give the whole path")) << ListTip().toStdString();

  // A bare node name is taken from /dev.
  Answer = QStringLiteral("ttyUSB4");
  Choose(2, QStringLiteral("Other device..."));
  EXPECT_EQ(Saved("Ports", "COM3"), "/dev/ttyUSB4");
  EXPECT_FALSE(ListTip().contains("not changed"));
}

TEST_F(DevicePickerTest, AFileThatCannotBeWrittenKeepsTheChoiceForThisRunAndSaysSo) {
  // A directory at the settings path makes the save fail.
  std::filesystem::create_directory(Temp.File("folder.ini"));
  Form.SettingsPath = Temp.File("folder.ini");
  StderrCapture Errors;
  Choose(0, QString::fromStdString(Temp.File("ttyACM0")));
  const std::string Said = Errors.Text();
  // The bridge still uses the choice for this run, while stderr and the tooltip say it was not
  // saved.
  EXPECT_EQ(Bridge.DevicePath(), Temp.File("ttyACM0"));
  EXPECT_NE(Said.find("COM1 = " + Temp.File("ttyACM0") + " not saved: "), std::string::npos) << Said;
  EXPECT_TRUE(ListTip().contains("not saved")) << ListTip().toStdString();
}

TEST_F(DevicePickerTest, EachItemOfTheOpenListNamesItsDevice) {
  Bridge.ApplySettings([&] {
    TBridgeSettings S = Bridge.Settings();
    S.Ports["COM2"] = Temp.File("usb-FTDI_A1B2C3");
    return S;
  }());
  // The form must be shown for the popup list and its rows to be laid out.
  Form.show();
  Form.ComPortBox->showPopup();
  QAbstractItemView* Items = Form.ComPortBox->view();
  ASSERT_TRUE(WaitUntil([&] { return Items->isVisible(); }));
  // A tooltip event on each of the first two rows fills that item's ToolTipRole data, which is
  // read after the popup closes.
  for (int Row : {0, 1}) {
    const QPoint At = Items->visualRect(Items->model()->index(Row, 0)).center();
    QHelpEvent Ask(QEvent::ToolTip, At, Items->viewport()->mapToGlobal(At));
    QApplication::sendEvent(Items->viewport(), &Ask);
  }
  Form.ComPortBox->hidePopup();
  EXPECT_EQ(Form.ComPortBox->itemData(0, Qt::ToolTipRole).toString().toStdString(), ComPortTip(0, Bridge.Settings().Ports));
  EXPECT_EQ(Form.ComPortBox->itemData(1, Qt::ToolTipRole).toString().toStdString(),
            "COM2 opens " + Temp.File("usb-FTDI_A1B2C3") + " -> " + Temp.File("ttyUSB0"));
  // The item texts stay as they are.
  EXPECT_EQ(Form.ComPortBox->itemText(1), "COM2");
}

TEST_F(DevicePickerTest, ShiftF10AndTheMenuKeyOpenTheMenuOfTheList) {
  Form.show();
  QApplication::setActiveWindow(&Form);
  Form.ComPortBox->setFocus();
  // The same checks run for Shift+F10 and for the Menu key.
  for (const auto& [Key, Modifiers] : {std::pair{Qt::Key_F10, Qt::ShiftModifier}, std::pair{Qt::Key_Menu, Qt::NoModifier}}) {
    QTest::keyClick(Form.ComPortBox, Key, Modifiers);
    auto* Menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    ASSERT_NE(Menu, nullptr) << Key;
    EXPECT_TRUE(Menu->actions().first()->text().startsWith("COM1 opens")) << Menu->actions().first()->text().toStdString();
    // Beside the list, not wherever the pointer is.
    EXPECT_TRUE(Form.ComPortBox->rect().contains(Form.ComPortBox->mapFromGlobal(Menu->pos()))) << Key;
    Menu->close();
  }
}

// One typed-in text, whether it is taken, and the expected path or refusal reason.
struct TypedCase {
  const char* Name;
  const char* Text;
  bool Taken;
  const char* Result;  // the path, or the reason
};

class TypedDevicePathTest : public ::testing::TestWithParam<TypedCase> {};

TEST_P(TypedDevicePathTest, TakesAWholePathOrANodeName) {
  std::string Path, Why;
  const TypedCase& Case = GetParam();
  // Why is printed on a mismatch, so a wrongly refused text shows its reason.
  ASSERT_EQ(TypedDevicePath(Case.Text, Path, Why), Case.Taken) << Why;
  // A taken text is compared by its path, a refused one by its reason.
  EXPECT_EQ(Case.Taken ? Path : Why, Case.Result);
}

// Each case's Name becomes its test name through the last lambda.
INSTANTIATE_TEST_SUITE_P(
    Texts, TypedDevicePathTest,
    ::testing::Values(TypedCase{"Whole", "/dev/serial/by-id/usb-FTDI_A1-if00-port0", true, "/dev/serial/by-id/usb-FTDI_A1-if00-port0"},
                      TypedCase{"Blanks", " \t/dev/ttyUSB0  ", true, "/dev/ttyUSB0"},
                      TypedCase{"InnerBlank", "/dev/my port", true, "/dev/my port"},
                      TypedCase{"NodeName", "ttyACM1", true, "/dev/ttyACM1"},
                      TypedCase{"Empty", "   ", false, "no path given"},
                      TypedCase{"Relative", "serial/by-id/x", false, "give the whole path, such as /dev/ttyUSB0"},
                      TypedCase{"TwoLines", "/dev/ttyS0\n[General]", false, "a device path is one line of printable characters"}),
    [](const auto& Info) { return std::string(Info.param.Name); });

// A path the file would otherwise read back changed (a leading quote) is
// written so that it reads back whole.
TEST(SavePortDevice, WritesAPathThatReadsBackWhole) {
  // Every value is written to the same COM1 key in turn and must load back unchanged.
  TTempDir Temp;
  // A quoted path, a leading single quote and a semicolon are values that could otherwise read
  // back changed.
  for (const char* Device : {"/dev/ttyUSB0", "\"/dev/quoted\"", "'x", "/dev/a;b"}) {
    SavePortDevice(Temp.File("q.ini"), "COM1", Device);
    EXPECT_EQ(LoadSettingsFile(Temp.File("q.ini")).Bridge.Ports.at("COM1"), Device);
  }
}

}  // namespace
