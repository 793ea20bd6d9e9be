/*
 * A label acting as a link: a pointing-hand cursor, underlined while hovered, and a left-button
 * release opens a non-empty Link.
 */
#include "app/URLLink.h"

#include <QMouseEvent>

#include "platform/shell.h"

TURLLink::TURLLink(QWidget* Parent) : QLabel(Parent) {
  setCursor(Qt::PointingHandCursor);
  FocusFont = font();
  FocusFont.setUnderline(true);
}

void TURLLink::enterEvent(QEnterEvent* Event) {
  // Taken on each entry, so leaving restores whatever font the label had then.
  NormalFont = font();
  setFont(FocusFont);
  QLabel::enterEvent(Event);
}

void TURLLink::leaveEvent(QEvent* Event) {
  setFont(NormalFont);
  QLabel::leaveEvent(Event);
}

void TURLLink::mouseReleaseEvent(QMouseEvent* Event) {
  if (Event->button() == Qt::LeftButton && !Link.empty()) OpenLink(Link);
  QLabel::mouseReleaseEvent(Event);
}
