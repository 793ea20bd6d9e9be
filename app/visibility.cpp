// Showing and hiding the main window.

#include <QEvent>

#include "app/Unit1.h"

bool TForm1::FormVisible() const { return isVisible(); }

void TForm1::SetFormVisible(bool Visible) { setVisible(Visible); }

void TForm1::VeskTray1DblClick() { SetFormVisible(!FormVisible()); }

void TForm1::changeEvent(QEvent* Event) { QWidget::changeEvent(Event); }
