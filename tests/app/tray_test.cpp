// The tray icon component: its tip, version and icon, the mouse messages of
// its callback handler, and the icon's activations routed to that handler.

#include <QAction>
#include <QMenu>
#include <QSystemTrayIcon>
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/uVeskTrayIcon.h"
#include "platform/application.h"
#include "tests/support/wait.h"

namespace {

// Keeps the application object as the test found it.
class TrayTest : public ::testing::Test {
protected:
  void SetUp() override {
    TApplication& App = TApplication::Instance();
    SavedTitle = App.Title;
    App.Title = "Orvanex Quillan";
    App.OnException = nullptr;
  }
  void TearDown() override {
    TApplication& App = TApplication::Instance();
    App.Title = SavedTitle;
    App.OnException = nullptr;
  }

  std::string SavedTitle;
};

TEST_F(TrayTest, CreationAddsTheIcon) {
  TVeskTray Tray;
  ASSERT_NE(Tray.TrayIcon(), nullptr);
  EXPECT_FALSE(Tray.TrayIcon()->icon().isNull());
  EXPECT_TRUE(Tray.TrayIcon()->isVisible());
}

struct TipCase {
  const char* Name;
  std::string Title;
  std::string Tip;
};

void PrintTo(const TipCase& Case, std::ostream* Out) { *Out << Case.Name; }

class TrayTipTest : public TrayTest, public ::testing::WithParamInterface<TipCase> {};

TEST_P(TrayTipTest, TipIsTheTitleAtCreationAndLaterHintsLeaveIt) {
  TApplication::Instance().Title = GetParam().Title;
  TVeskTray Tray;
  EXPECT_EQ(Tray.Hint(), GetParam().Title);
  EXPECT_EQ(Tray.Tip(), GetParam().Tip);
  EXPECT_EQ(Tray.TrayIcon()->toolTip().toStdString(), GetParam().Tip);

  TApplication::Instance().Title = "Changed title";
  Tray.SetHint("Another hint");
  EXPECT_EQ(Tray.Hint(), "Another hint");
  EXPECT_EQ(Tray.Tip(), GetParam().Tip);
  EXPECT_EQ(Tray.TrayIcon()->toolTip().toStdString(), GetParam().Tip);
}

INSTANTIATE_TEST_SUITE_P(
    Titles, TrayTipTest,
    ::testing::Values(TipCase{"ProgramTitle", "Orvanex Quillan", "Orvanex Quillan"},
                      TipCase{"Empty", "", ""},
                      TipCase{"Exactly63", std::string(63, 'q'), std::string(63, 'q')},
                      TipCase{"CutTo63", std::string(60, 'a') + "bcdefgh", std::string(60, 'a') + "bcd"}),
    [](const auto& Info) { return std::string(Info.param.Name); });

TEST_F(TrayTest, VersionStaysFixed) {
  TVeskTray Tray;
  EXPECT_EQ(Tray.Version(), "1.00");
  Tray.SetVersion("2.50");
  EXPECT_EQ(Tray.Version(), "1.00");
  Tray.SetVersion("");
  EXPECT_EQ(Tray.Version(), "1.00");
}

// What one mouse message did, in order: "default" when the menu's default
// item fired, "dbl" for OnDblClick, "popup" when the menu opened.
enum class TMenuKind { None, Plain, WithDefault };

struct CallbackCase {
  const char* Name;
  int Message;
  TMenuKind Menu;
  bool HasDblClick;
  std::vector<std::string> Expected;
};

void PrintTo(const CallbackCase& Case, std::ostream* Out) { *Out << Case.Name; }

class TrayMenuTest : public TrayTest {
protected:
  void SetUp() override {
    TrayTest::SetUp();
    Tray = std::make_unique<TVeskTray>();
    Menu.addAction(QStringLiteral("First"));
    Default = Menu.addAction(QStringLiteral("Second"));
    Menu.addSeparator();
    Menu.addAction(QStringLiteral("Exit"));
    for (QAction* Item : Menu.actions())
      QObject::connect(Item, &QAction::triggered, [this, Item] {
        Events.push_back(Item == Default ? "default" : "other:" + Item->text().toStdString());
      });
    QObject::connect(&Menu, &QMenu::aboutToShow, [this] { Events.push_back("popup"); });
  }
  void TearDown() override {
    Menu.hide();
    Tray.reset();
    TrayTest::TearDown();
  }

  void Arrange(const CallbackCase& Case) {
    if (Case.Menu == TMenuKind::WithDefault) Menu.setDefaultAction(Default);
    if (Case.Menu != TMenuKind::None) Tray->SetPopupMenu(&Menu);
    if (Case.HasDblClick)
      Tray->OnDblClick = [this](TVeskTray* Sender) {
        EXPECT_EQ(Sender, Tray.get());
        Events.push_back("dbl");
      };
  }

  QMenu Menu;
  QAction* Default = nullptr;
  std::unique_ptr<TVeskTray> Tray;
  std::vector<std::string> Events;
};

class TrayCallbackTest : public TrayMenuTest, public ::testing::WithParamInterface<CallbackCase> {};

constexpr int WM_MOUSEMOVE = 0x0200;
constexpr int WM_LBUTTONDOWN = 0x0201;
constexpr int WM_LBUTTONUP = 0x0202;
constexpr int WM_RBUTTONDOWN = 0x0204;
constexpr int WM_RBUTTONDBLCLK = 0x0206;
constexpr int WM_MBUTTONUP = 0x0208;

const CallbackCase kCallbackCases[] = {
    {"DblClickNoMenu", TVeskTray::WM_LBUTTONDBLCLK, TMenuKind::None, true, {"dbl"}},
    {"DblClickMenuWithoutDefault", TVeskTray::WM_LBUTTONDBLCLK, TMenuKind::Plain, true, {"dbl"}},
    {"DblClickDefaultItemFirst", TVeskTray::WM_LBUTTONDBLCLK, TMenuKind::WithDefault, true, {"default", "dbl"}},
    {"DblClickDefaultWithoutHandler", TVeskTray::WM_LBUTTONDBLCLK, TMenuKind::WithDefault, false, {"default"}},
    {"DblClickNothingSet", TVeskTray::WM_LBUTTONDBLCLK, TMenuKind::None, false, {}},
    {"RightUpOpensMenu", TVeskTray::WM_RBUTTONUP, TMenuKind::WithDefault, true, {"popup"}},
    {"RightUpNoMenu", TVeskTray::WM_RBUTTONUP, TMenuKind::None, true, {}},
    {"MouseMove", WM_MOUSEMOVE, TMenuKind::WithDefault, true, {}},
    {"LeftDown", WM_LBUTTONDOWN, TMenuKind::WithDefault, true, {}},
    {"LeftUp", WM_LBUTTONUP, TMenuKind::WithDefault, true, {}},
    {"RightDown", WM_RBUTTONDOWN, TMenuKind::WithDefault, true, {}},
    {"RightDblClick", WM_RBUTTONDBLCLK, TMenuKind::WithDefault, true, {}},
    {"MiddleUp", WM_MBUTTONUP, TMenuKind::WithDefault, true, {}},
};

TEST_P(TrayCallbackTest, MouseMessageDoesWhatItShould) {
  const CallbackCase& Case = GetParam();
  Arrange(Case);
  Tray->CallbackHandler(Case.Message, QPoint(120, 90));
  EXPECT_EQ(Events, Case.Expected);
  EXPECT_EQ(Menu.isVisible(), Case.Message == TVeskTray::WM_RBUTTONUP && Case.Menu != TMenuKind::None);
}

INSTANTIATE_TEST_SUITE_P(Messages, TrayCallbackTest, ::testing::ValuesIn(kCallbackCases),
                         [](const auto& Info) { return std::string(Info.param.Name); });

TEST_F(TrayMenuTest, RightClickPopsTheMenuUpAtTheMouse) {
  Tray->SetPopupMenu(&Menu);
  Tray->CallbackHandler(TVeskTray::WM_RBUTTONUP, QPoint(150, 100));
  ASSERT_TRUE(Menu.isVisible());
  EXPECT_EQ(Menu.pos(), QPoint(150, 100));
}

struct TActivation {
  const char* Name;
  QSystemTrayIcon::ActivationReason Reason;
  std::vector<std::string> Expected;
};

class TrayActivatedTest : public TrayMenuTest {
protected:
  void Activate(QSystemTrayIcon::ActivationReason Reason) { emit Tray->TrayIcon()->activated(Reason); }
};

// The icon's activations reach the callback handler: a double-click as a left
// double-click, the context request as a right-button release; a single
// click or the middle button do nothing.
TEST_F(TrayActivatedTest, ActivationsMapToMouseMessages) {
  const TActivation Cases[] = {
      {"DoubleClick", QSystemTrayIcon::DoubleClick, {"default", "dbl"}},
      {"Context", QSystemTrayIcon::Context, {"popup"}},
      {"Trigger", QSystemTrayIcon::Trigger, {}},
      {"MiddleClick", QSystemTrayIcon::MiddleClick, {}},
  };
  Arrange({"", 0, TMenuKind::WithDefault, true, {}});
  for (const TActivation& Case : Cases) {
    Events.clear();
    Menu.hide();
    Activate(Case.Reason);
    EXPECT_EQ(Events, Case.Expected) << Case.Name;
  }
}

// A failure in the double-click handler goes to the failure hook, never into
// Qt's event loop; SilentAbort is dropped without a report.
TEST_F(TrayActivatedTest, HandlerFailuresGoThroughTheFailureHook) {
  std::vector<std::string> Reported;
  TApplication::Instance().OnException = [&](const std::exception& E) { Reported.push_back(E.what()); };
  Tray->OnDblClick = [](TVeskTray*) { throw std::runtime_error("boom"); };
  Activate(QSystemTrayIcon::DoubleClick);
  Tray->OnDblClick = [](TVeskTray*) { throw SilentAbort(); };
  Activate(QSystemTrayIcon::DoubleClick);
  EXPECT_EQ(Reported, std::vector<std::string>{"boom"});
}

}  // namespace
