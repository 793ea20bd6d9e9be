#pragma once
// Fills a tooltip just before it shows: Fill(Watched, Event) runs on every
// tooltip request of a watched object and may set its tooltip (or an item's)
// from the state of that moment. The request then goes on as usual.

#include <QHelpEvent>
#include <QObject>
#include <functional>

namespace quillan {

class TTipFiller : public QObject {
public:
  TTipFiller(QObject* Owner, std::function<void(QObject* Watched, QHelpEvent* Event)> Filler)
      : QObject(Owner), Fill(std::move(Filler)) {}
  bool eventFilter(QObject* Watched, QEvent* Event) override {
    if (Event->type() == QEvent::ToolTip) Fill(Watched, static_cast<QHelpEvent*>(Event));
    return false;
  }

private:
  std::function<void(QObject*, QHelpEvent*)> Fill;
};

}  // namespace quillan
