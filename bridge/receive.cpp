#include "app/Unit1.h"

void TForm1::VaComm1RxChar(int) {}
void TForm1::Timer1Timer() {}
