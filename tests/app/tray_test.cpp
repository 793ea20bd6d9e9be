// The tray icon component: its tip and icon, what a double-click and a right
// click do, and the icon's activations routed to them.

#include <QAction>
#include <QMenu>
#include <QSystemTrayIcon>
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/trayicon.h"
#include "platform/application.h"
#include "tests/support/wait.h"

using namespace quillan;

namespace {

// Keeps the application object as the test found it.
class TrayTest : public ::testing::Test {
protected:
  // Sets a known title and clears the failure hook. TearDown clears the hook again, so a lambda
  // capturing a test's locals by reference (like Reported below) is not left in the singleton.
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
  TTrayIcon Tray;
  ASSERT_NE(Tray.TrayIcon(), nullptr);
  EXPECT_FALSE(Tray.TrayIcon()->icon().isNull());
  EXPECT_TRUE(Tray.TrayIcon()->isVisible());
}

struct TipCase {
  const char* Name;
  std::string Title;
  std::string Tip;
};

// Makes gtest print only the case name instead of the struct's bytes.
void PrintTo(const TipCase& Case, std::ostream* Out) { *Out << Case.Name; }

class TrayTipTest : public TrayTest, public ::testing::WithParamInterface<TipCase> {};

// The tip is taken from the title once, at construction, and cut to 63 characters. Changing the
// title or the hint afterwards leaves both Tip and the icon's toolTip as they were.
TEST_P(TrayTipTest, TipIsTheTitleAtCreationAndLaterHintsLeaveIt) {
  TApplication::Instance().Title = GetParam().Title;
  TTrayIcon Tray;
  EXPECT_EQ(Tray.Hint(), GetParam().Title);
  EXPECT_EQ(Tray.Tip(), GetParam().Tip);
  EXPECT_EQ(Tray.TrayIcon()->toolTip().toStdString(), GetParam().Tip);

  TApplication::Instance().Title = "Changed title";
  Tray.SetHint("Another hint");
  EXPECT_EQ(Tray.Hint(), "Another hint");
  EXPECT_EQ(Tray.Tip(), GetParam().Tip);
  EXPECT_EQ(Tray.TrayIcon()->toolTip().toStdString(), GetParam().Tip);
}

// In CutTo63, 60 'a' plus "bcdefgh" is 67 characters; keeping the first 63 leaves 60 'a' plus
// "bcd". The Exactly63 case shows that a 63-character title is not cut.
INSTANTIATE_TEST_SUITE_P(
    Titles, TrayTipTest,
    ::testing::Values(TipCase{"ProgramTitle", "Orvanex Quillan", "Orvanex Quillan"},
                      TipCase{"Empty", "", ""},
                      TipCase{"Exactly63", std::string(63, 'q'), std::string(63, 'q')},
                      TipCase{"CutTo63", std::string(60, 'a') + "bcdefgh", std::string(60, 'a') + "bcd"}),
    [](const auto& Info) { return std::string(Info.param.Name); });

// What one click did, in order: "default" when the menu's default item
// fired, "dbl" for OnDblClick, "popup" when the menu opened.
enum class TMenuKind { None, Plain, WithDefault };

struct CallbackCase {
  const char* Name;
  bool DoubleClick;  // else a right click
  TMenuKind Menu;
  bool HasDblClick;
  std::vector<std::string> Expected;
};

void PrintTo(const CallbackCase& Case, std::ostream* Out) { *Out << Case.Name; }

class TrayMenuTest : public TrayTest {
protected:
  // The menu has First, Second (the default candidate), a separator and Exit. Each action records
  // "default" or "other:<text>" when triggered, and aboutToShow records "popup", so Events holds
  // what fired in the order it fired.
  void SetUp() override {
    TrayTest::SetUp();
    Tray = std::make_unique<TTrayIcon>();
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
  // Hides a menu left open by a right click, and destroys the tray before the base restores the
  // application state.
  void TearDown() override {
    Menu.hide();
    Tray.reset();
    TrayTest::TearDown();
  }

  // The default action is set only for WithDefault, and the menu is attached unless the kind is
  // None. The handler also checks that the sender is this tray.
  void Arrange(const CallbackCase& Case) {
    if (Case.Menu == TMenuKind::WithDefault) Menu.setDefaultAction(Default);
    if (Case.Menu != TMenuKind::None) Tray->SetPopupMenu(&Menu);
    if (Case.HasDblClick)
      Tray->OnDblClick = [this](TTrayIcon* Sender) {
        EXPECT_EQ(Sender, Tray.get());
        Events.push_back("dbl");
      };
  }

  QMenu Menu;
  QAction* Default = nullptr;
  std::unique_ptr<TTrayIcon> Tray;
  std::vector<std::string> Events;
};

class TrayCallbackTest : public TrayMenuTest, public ::testing::WithParamInterface<CallbackCase> {};

// A double-click fires the menu's default item before OnDblClick; with no default item, only
// OnDblClick runs. A right click only opens an attached menu and never calls OnDblClick.
const CallbackCase kCallbackCases[] = {
    {"DblClickNoMenu", true, TMenuKind::None, true, {"dbl"}},
    {"DblClickMenuWithoutDefault", true, TMenuKind::Plain, true, {"dbl"}},
    {"DblClickDefaultItemFirst", true, TMenuKind::WithDefault, true, {"default", "dbl"}},
    {"DblClickDefaultWithoutHandler", true, TMenuKind::WithDefault, false, {"default"}},
    {"DblClickNothingSet", true, TMenuKind::None, false, {}},
    {"RightClickOpensMenu", false, TMenuKind::WithDefault, true, {"popup"}},
    {"RightClickNoMenu", false, TMenuKind::None, true, {}},
};

TEST_P(TrayCallbackTest, ClickDoesWhatItShould) {
  const CallbackCase& Case = GetParam();
  Arrange(Case);
  if (Case.DoubleClick)
    Tray->DoubleClicked();
  else
    Tray->MenuRequested(QPoint(120, 90));
  EXPECT_EQ(Events, Case.Expected);
  // The menu is visible only after a right click with a menu attached; a double-click never leaves
  // it open.
  EXPECT_EQ(Menu.isVisible(), !Case.DoubleClick && Case.Menu != TMenuKind::None);
}

INSTANTIATE_TEST_SUITE_P(Messages, TrayCallbackTest, ::testing::ValuesIn(kCallbackCases),
                         [](const auto& Info) { return std::string(Info.param.Name); });

TEST_F(TrayMenuTest, RightClickPopsTheMenuUpAtTheMouse) {
  Tray->SetPopupMenu(&Menu);
  Tray->MenuRequested(QPoint(150, 100));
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
  // Emitting activated directly reaches TTrayIcon through its own connection to the icon, as a
  // real click would.
  void Activate(QSystemTrayIcon::ActivationReason Reason) { emit Tray->TrayIcon()->activated(Reason); }
};

// The icon's activations: a double-click toggles through the menu's default
// item and OnDblClick, the context request pops the menu up; a single click
// or the middle button do nothing.
TEST_F(TrayActivatedTest, ActivationsDoWhatTheirClickDoes) {
  const TActivation Cases[] = {
      {"DoubleClick", QSystemTrayIcon::DoubleClick, {"default", "dbl"}},
      {"Context", QSystemTrayIcon::Context, {"popup"}},
      {"Trigger", QSystemTrayIcon::Trigger, {}},
      {"MiddleClick", QSystemTrayIcon::MiddleClick, {}},
  };
  // Both a default item and a handler are set, so each reason's effect is visible. Each round
  // clears Events and hides the menu, so the menu opened by Context does not carry over.
  Arrange({"", true, TMenuKind::WithDefault, true, {}});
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
  // The hook records what(). The first throw, "boom", is reported and the second, SilentAbort, is
  // dropped. Activate returning normally shows neither exception escaped the emit.
  TApplication::Instance().OnException = [&](const std::exception& E) { Reported.push_back(E.what()); };
  Tray->OnDblClick = [](TTrayIcon*) { throw std::runtime_error("boom"); };
  Activate(QSystemTrayIcon::DoubleClick);
  Tray->OnDblClick = [](TTrayIcon*) { throw SilentAbort(); };
  Activate(QSystemTrayIcon::DoubleClick);
  EXPECT_EQ(Reported, std::vector<std::string>{"boom"});
}

}  // namespace
