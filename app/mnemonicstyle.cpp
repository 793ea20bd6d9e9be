/*
 * Draws captions with an underlined mnemonic only while Alt is held in the watched window.
 * AddCaption stores a marked copy of each caption, keyed by its plain text. An application-wide
 * event filter tracks Alt presses, Alt releases and the window's deactivation. On each change,
 * SetShown repaints the window and every child using this style, so drawItemText swaps in the
 * marked text and forces the mnemonic to be drawn.
 */
#include "app/mnemonicstyle.h"

#include <QApplication>
#include <QKeyEvent>
#include <QStyleFactory>
#include <QWidget>

namespace quillan {

TMnemonicStyle::TMnemonicStyle() : QProxyStyle(QStyleFactory::create(QApplication::style()->name())) {}

void TMnemonicStyle::AddCaption(const QString& Caption, QChar Letter) {
  const qsizetype At = Caption.indexOf(Letter, 0, Qt::CaseInsensitive);
  if (At < 0) return;
  QString Text = Caption;
  // Literal ampersands are doubled so only the inserted one marks a mnemonic; e.g. "R&D Run" with
  // 'u': At is 5, the text becomes "R&&D Run", and inserting at 6 gives "R&&D R&un".
  Text.replace(QLatin1String("&"), QLatin1String("&&"));
  // Every "&" before At was doubled.
  Text.insert(At + Caption.left(At).count(QLatin1Char('&')), QLatin1Char('&'));
  // A caption added twice keeps only its latest marking.
  Marked.insert(Caption, Text);
}

void TMnemonicStyle::FollowAltKey(QWidget* Watched) {
  Window = Watched;
  // Every object in the application is filtered, because key events reach the focused child rather
  // than Window itself.
  qApp->installEventFilter(this);
}

void TMnemonicStyle::drawItemText(QPainter* Painter, const QRect& Rect, int Flags, const QPalette& Palette,
                                  bool Enabled, const QString& Text, QPalette::ColorRole Role) const {
  // Lookup is by exact text, so only captions registered through AddCaption change, and nothing
  // changes while Alt is up.
  const auto Found = AltHeld ? Marked.constFind(Text) : Marked.constEnd();
  if (Found == Marked.constEnd()) {
    QProxyStyle::drawItemText(Painter, Rect, Flags, Palette, Enabled, Text, Role);
    return;
  }
  // The hide flag is cleared so the style draws the underline even where the platform would hide
  // mnemonics.
  QProxyStyle::drawItemText(Painter, Rect, (Flags & ~Qt::TextHideMnemonic) | Qt::TextShowMnemonic, Palette, Enabled,
                            *Found, Role);
}

bool TMnemonicStyle::eventFilter(QObject* Watched, QEvent* Event) {
  // The filter always returns false, so no event is ever consumed.
  if (!Window) return false;
  switch (Event->type()) {
    case QEvent::KeyPress:
    case QEvent::KeyRelease: {
      auto* Widget = qobject_cast<QWidget*>(Watched);
      if (!Widget || Widget->window() != Window) break;
      const auto* Key = static_cast<QKeyEvent*>(Event);
      // Alt alone shows them; any key with Alt keeps them; Alt let go hides them.
      if (Key->key() == Qt::Key_Alt) SetShown(Event->type() == QEvent::KeyPress);
      break;
    }
    case QEvent::WindowDeactivate:
      if (Watched == Window) SetShown(false);
      break;
    default:
      break;
  }
  return false;
}

void TMnemonicStyle::SetShown(bool Shown) {
  // Auto-repeated Alt presses leave the state alone and cause no repaint.
  if (AltHeld == Shown) return;
  AltHeld = Shown;
  if (Window) Window->update();
  if (Window)
    for (QWidget* Child : Window->findChildren<QWidget*>())
      if (Child->style() == this) Child->update();
}

}  // namespace quillan
