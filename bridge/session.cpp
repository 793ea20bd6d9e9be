#include <QPushButton>

#include "app/Unit1.h"

void TForm1::BitBtn1Click() {}
void TForm1::BitBtn3Click() {}
void TForm1::ReconTimerTimer() {}
void TForm1::VaComm1Open() {}
void TForm1::VaComm1Close() {}
void TForm1::ServerPortEditChange() {}
bool TForm1::SessionRunning() const { return !BitBtn1->isEnabled(); }
