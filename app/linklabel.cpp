/*
 * A label that draws FocusFont, underlined by default, while hovered and opens Link on a
 * left-button release.
 */
#include "app/linklabel.h"

#include <QMouseEvent>

#include "app/shell.h"

namespace quillan {

TLinkLabel::TLinkLabel(QWidget* Parent) : QLabel(Parent) {
  setCursor(Qt::PointingHandCursor);
  FocusFont = font();
  FocusFont.setUnderline(true);
}

void TLinkLabel::enterEvent(QEnterEvent* Event) {
  // Saved at each entry, so leaving restores whatever font was set since construction.
  NormalFont = font();
  setFont(FocusFont);
  QLabel::enterEvent(Event);
}

void TLinkLabel::leaveEvent(QEvent* Event) {
  setFont(NormalFont);
  QLabel::leaveEvent(Event);
}

void TLinkLabel::mouseReleaseEvent(QMouseEvent* Event) {
  if (Event->button() == Qt::LeftButton && !Link.empty()) OpenLink(Link);
  QLabel::mouseReleaseEvent(Event);
}

}  // namespace quillan
