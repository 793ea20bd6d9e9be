// The device of a "COM Port" item, from the window: the list's items and the
// list itself name the device they open in their tooltips, and the list's
// context menu (right click, Shift+F10 or the Menu key) maps the selected
// item to one of the serial devices present or to a path typed in. The
// choice goes to the bridge at once, for its next open, and to [Ports] of
// the settings file, so it holds at the next start.

#include <QAbstractItemView>
#include <QComboBox>
#include <QGroupBox>
#include <QInputDialog>
#include <QLineEdit>
#include <QMenu>

#include "app/comportdevice.h"
#include "app/keyboardmenu.h"
#include "app/mainwindow.h"
#include "app/tipfiller.h"
#include "bridge/bridge.h"
#include "bridge/constants.h"
#include "platform/application.h"
#include "platform/journal.h"
#include "platform/serial.h"

namespace quillan {

namespace {

QString Local(const std::string& Text) { return QString::fromLocal8Bit(Text.data(), qsizetype(Text.size())); }

}  // namespace

void TMainWindow::InstallDevicePicker() {
  SettingsPath = AppDir + BaseName + ".ini";
  ListDevices = [] { return ListSerialDevices(); };
  AskDevicePath = [this](QString& Path) {
    bool Ok = false;
    const QString Typed = QInputDialog::getText(this, QStringLiteral("COM Port"), QStringLiteral("Device path:"),
                                                QLineEdit::Normal, Path, &Ok);
    if (Ok) Path = Typed;
    return Ok;
  };

  // The closed list names the selected item's device and how to change it;
  // the open list names each item's device. Links are followed when the tip
  // shows, so it tells where a stable name leads now.
  ComPortBox->installEventFilter(new TTipFiller(this, [this](QObject*, QHelpEvent*) {
    std::string Tip = ComPortTip(ComPortBox->currentIndex(), Bridge.Settings().Ports);
    if (ComPortBox->currentIndex() != NullDeviceIndex)
      Tip += ComPortBox->isEnabled() ? "\nRight-click or Shift+F10 to choose the device"
                                     : "\nStop the session to choose the device";
    if (!PortSaveProblem.empty()) Tip += "\n" + PortSaveProblem;
    ComPortBox->setToolTip(Local(Tip));
  }));
  QAbstractItemView* Items = ComPortBox->view();
  Items->viewport()->installEventFilter(new TTipFiller(this, [this, Items](QObject*, QHelpEvent* Event) {
    const QModelIndex At = Items->indexAt(Event->pos());
    if (At.isValid())
      ComPortBox->setItemData(At.row(), Local(ComPortTip(At.row(), Bridge.Settings().Ports)), Qt::ToolTipRole);
  }));

  ComPortBox->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(ComPortBox, &QWidget::customContextMenuRequested, this, [this](const QPoint& At) {
    Dispatch([&] {
      QMenu* Menu = BuildDeviceMenu();
      Menu->setAttribute(Qt::WA_DeleteOnClose);
      Menu->popup(ComPortBox->mapToGlobal(At));
    });
  });
  OpenMenuFromKeyboard(ComPortBox, [this] { return ComPortBox->rect().center(); });
}

QMenu* TMainWindow::BuildDeviceMenu() {
  auto* Menu = new QMenu(ComPortBox);
  const int Index = ComPortBox->currentIndex();
  // The first line says what the item opens now; it is no command.
  Menu->addAction(Local(ComPortTip(Index, Bridge.Settings().Ports)))->setEnabled(false);
  if (Index < 0 || Index >= ComPortCount) return Menu;
  Menu->addSeparator();

  const std::string Current = ItemDevicePath(ComPortItem(Index), Bridge.Settings().Ports);
  const std::vector<TSerialDevice> Devices = ListDevices ? ListDevices() : std::vector<TSerialDevice>{};
  if (Devices.empty()) Menu->addAction(QStringLiteral("No serial device found"))->setEnabled(false);
  for (const TSerialDevice& Device : Devices) {
    QAction* Choice = Menu->addAction(Local(DeviceMenuText(Device)));
    Choice->setCheckable(true);
    Choice->setChecked(Device.Path == Current);
    const std::string Path = Device.Path;
    connect(Choice, &QAction::triggered, this, [this, Index, Path] { Dispatch([&] { MapComPort(Index, Path); }); });
  }
  Menu->addSeparator();
  connect(Menu->addAction(QStringLiteral("Other device...")), &QAction::triggered, this,
          [this, Index] { Dispatch([&] { TypeComPortDevice(Index); }); });
  return Menu;
}

void TMainWindow::TypeComPortDevice(int Index) {
  QString Typed = Local(ItemDevicePath(ComPortItem(Index), Bridge.Settings().Ports));
  if (!AskDevicePath || !AskDevicePath(Typed)) return;
  std::string Path;
  std::string Why;
  if (!TypedDevicePath(Typed.toLocal8Bit().toStdString(), Path, Why)) {
    PortSaveProblem = ComPortItem(Index) + " not changed: " + Why;
    ReportLine(TPriority::Warning, PortSaveProblem);
    return;
  }
  MapComPort(Index, Path);
}

void TMainWindow::MapComPort(int Index, const std::string& Device) {
  const std::string Item = ComPortItem(Index);
  if (Index < 0 || Index >= ComPortCount || Device.empty()) return;
  TBridgeSettings Settings = Bridge.Settings();
  // Keys differing only in case name the same item; the new one replaces them.
  std::erase_if(Settings.Ports, [&](const auto& Entry) { return QString::fromStdString(Entry.first).compare(QString::fromStdString(Item), Qt::CaseInsensitive) == 0; });
  Settings.Ports[Item] = Device;
  Bridge.ApplySettings(Settings);
  try {
    SavePortDevice(SettingsPath, Item, Device);
    // Written through the settings file's own writer, which remembers it: the
    // save at exit does not take this change for a hand edit.
    PortSaveProblem.clear();
  } catch (const std::exception& E) {
    // The choice holds for this run; the file keeps what it had.
    PortSaveProblem = Item + " = " + Device + " not saved: " + E.what();
    ReportLine(TPriority::Error, PortSaveProblem);
  }
}

}  // namespace quillan
