// The window's colours come from the palette's roles, and disabled texts (the
// settings while a session runs) stay readable on light and dark palettes,
// also when the desktop's palette changes while the program runs.

#include <QApplication>
#include <QComboBox>
#include <QGroupBox>
#include <QLineEdit>
#include <QStyle>
#include <QStyleFactory>
#include <gtest/gtest.h>

#include <memory>

#include "app/palette.h"
#include "tests/app/window_fixture.h"

using namespace quillan;

namespace {

// The dark palette that Qt's GTK theme makes of Adwaita dark (read off Qt 6.4
// with GTK_THEME=Adwaita:dark).
QPalette AdwaitaDark() {
  QPalette Dark;
  const auto Set = [&](QPalette::ColorRole Role, QRgb Colour) { Dark.setColor(Role, QColor(Colour)); };
  Set(QPalette::Window, 0x323232);
  Set(QPalette::Button, 0x323232);
  Set(QPalette::WindowText, 0xf0f0f0);
  Set(QPalette::ButtonText, 0xf0f0f0);
  Set(QPalette::Text, 0xf0f0f0);
  Set(QPalette::Base, 0x242424);
  Set(QPalette::Light, 0x4b4b4b);
  Set(QPalette::Midlight, 0x2a2a2a);
  Set(QPalette::Mid, 0x262626);
  Set(QPalette::Dark, 0x212121);
  for (QPalette::ColorRole Text : {QPalette::WindowText, QPalette::ButtonText, QPalette::Text})
    Dark.setColor(QPalette::Disabled, Text, QColor(0x828282));
  Dark.setColor(QPalette::Disabled, QPalette::Base, QColor(0x323232));
  return Dark;
}

QPalette FusionLight() {
  std::unique_ptr<QStyle> Fusion(QStyleFactory::create(QStringLiteral("Fusion")));
  return Fusion->standardPalette();
}

struct TFaceCase {
  QPalette::ColorRole Text;
  QPalette::ColorRole Face;
};
const TFaceCase Faces[] = {{QPalette::WindowText, QPalette::Window}, {QPalette::WindowText, QPalette::Midlight},
                           {QPalette::ButtonText, QPalette::Button}, {QPalette::ButtonText, QPalette::Light},
                           {QPalette::Text, QPalette::Base}};

void ExpectReadable(const QPalette& Palette, const char* What) {
  for (const TFaceCase& Case : Faces) {
    const QColor Disabled = Palette.color(QPalette::Disabled, Case.Text);
    EXPECT_GE(ContrastRatio(Disabled, Palette.color(QPalette::Disabled, Case.Face)), MinDisabledContrast)
        << What << " text role " << Case.Text << " on face " << Case.Face << ": " << Disabled.name().toStdString();
    // Still told apart from an enabled text.
    EXPECT_NE(Disabled, Palette.color(QPalette::Active, Case.Text)) << What << " text role " << Case.Text;
  }
}

TEST(ReadableDisabledTexts, DisabledTextsContrastWithTheirFacesOnLightAndDarkPalettes) {
  ASSERT_LT(ContrastRatio(AdwaitaDark().color(QPalette::Disabled, QPalette::ButtonText),
                          AdwaitaDark().color(QPalette::Disabled, QPalette::Light)),
            MinDisabledContrast);  // the fault this mends: grey on dark grey
  ExpectReadable(ReadableDisabledTexts(AdwaitaDark()), "dark");
  ExpectReadable(ReadableDisabledTexts(FusionLight()), "light");
  // Only the disabled texts change.
  const QPalette Mended = ReadableDisabledTexts(AdwaitaDark());
  for (QPalette::ColorRole Role : {QPalette::Window, QPalette::Button, QPalette::Base, QPalette::Midlight})
    EXPECT_EQ(Mended.color(QPalette::Disabled, Role), AdwaitaDark().color(QPalette::Disabled, Role));
  EXPECT_EQ(Mended.color(QPalette::Active, QPalette::ButtonText), AdwaitaDark().color(QPalette::Active, QPalette::ButtonText));
}

TEST(ReadableDisabledTexts, ADisabledTextThatIsReadableStaysAsItIs) {
  QPalette Plain(Qt::white, Qt::white);
  Plain.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(0x50, 0x50, 0x50));
  EXPECT_EQ(ReadableDisabledTexts(Plain).color(QPalette::Disabled, QPalette::ButtonText), QColor(0x50, 0x50, 0x50));
}

TEST(ContrastRatio, RunsFromOneToTwentyOne) {
  EXPECT_NEAR(ContrastRatio(Qt::black, Qt::white), 21.0, 0.01);
  EXPECT_NEAR(ContrastRatio(Qt::white, Qt::black), 21.0, 0.01);
  EXPECT_NEAR(ContrastRatio(QColor(0x77, 0x77, 0x77), Qt::white), 4.48, 0.01);
  EXPECT_NEAR(ContrastRatio(Qt::red, Qt::red), 1.0, 0.001);
}

class WindowPaletteTest : public TWindowTest {
protected:
  ~WindowPaletteTest() override { QApplication::setPalette(Saved); }
  QPalette Saved = QApplication::palette();
};

TEST_F(WindowPaletteTest, TheWindowTakesADarkPaletteWhileItRunsAndKeepsDisabledSettingsReadable) {
  QApplication::setPalette(AdwaitaDark());
  ExpectReadable(Form.palette(), "window");
  // The settings as a running session shows them, each from its own palette.
  for (QWidget* Setting : std::initializer_list<QWidget*>{Form.ParityBox, Form.PortEdit}) {
    Setting->setEnabled(false);
    EXPECT_GE(ContrastRatio(Setting->palette().color(QPalette::Disabled, QPalette::ButtonText),
                            Setting->palette().color(QPalette::Disabled, QPalette::Button)),
              MinDisabledContrast);
    EXPECT_GE(ContrastRatio(Setting->palette().color(QPalette::Disabled, QPalette::Text),
                            Setting->palette().color(QPalette::Disabled, QPalette::Base)),
              MinDisabledContrast);
  }
  // The light faces of the serial settings are the palette's role, not a colour of the moment.
  EXPECT_EQ(Form.ComPortGroup->backgroundRole(), QPalette::Midlight);
  EXPECT_EQ(Form.ComPortGroup->palette().color(Form.ComPortGroup->backgroundRole()),
            AdwaitaDark().color(QPalette::Active, QPalette::Midlight));
}

}  // namespace
