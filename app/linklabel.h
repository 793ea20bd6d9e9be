#pragma once
// TLinkLabel: a label that draws its text in FocusFont while the mouse is over
// it, shows a hand cursor, and on a click opens Link with the desktop's
// handler (OpenLink: only a well-formed URL with a scheme) when Link is not
// empty.

#include <QFont>
#include <QLabel>
#include <string>

namespace quillan {

class TLinkLabel : public QLabel {
  Q_OBJECT
public:
  explicit TLinkLabel(QWidget* Parent = nullptr);

  std::string Link;
  QFont FocusFont;

protected:
  void enterEvent(QEnterEvent* Event) override;
  void leaveEvent(QEvent* Event) override;
  void mouseReleaseEvent(QMouseEvent* Event) override;

private:
  QFont NormalFont;
};

}  // namespace quillan
