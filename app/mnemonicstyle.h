#pragma once
// TMnemonicStyle: the desktop's style, drawing the mnemonic letter of each
// caption underlined while Alt is held, as desktops that hide mnemonics do.
// The captions keep their texts (no "&" in them): the mnemonics are
// shortcuts of their own (see accessibility.cpp), and only the drawing
// changes. Given to the controls that carry a mnemonic and to the captions
// that name them.

#include <QHash>
#include <QPointer>
#include <QProxyStyle>
#include <QString>

namespace quillan {

class TMnemonicStyle : public QProxyStyle {
public:
  // Wraps a new instance of the application's style.
  TMnemonicStyle();

  // Caption is drawn with its first Letter (either case) underlined while
  // Alt is held.
  void AddCaption(const QString& Caption, QChar Letter);
  // Watches Window's key events: Alt held shows the mnemonics, its release
  // or the window's deactivation hides them again.
  void FollowAltKey(QWidget* Window);
  bool Shown() const { return AltHeld; }

  void drawItemText(QPainter* Painter, const QRect& Rect, int Flags, const QPalette& Palette, bool Enabled,
                    const QString& Text, QPalette::ColorRole Role = QPalette::NoRole) const override;

protected:
  bool eventFilter(QObject* Watched, QEvent* Event) override;

private:
  void SetShown(bool Shown);

  QHash<QString, QString> Marked;  // caption -> caption with "&" before its letter
  QPointer<QWidget> Window;
  bool AltHeld = false;
};

}  // namespace quillan
