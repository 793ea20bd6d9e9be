#include "app/Unit1.h"

void TForm1::ServerClientRead(TSimpleTCPServer*, TSimpleTCPClient*, TMemoryStream&) {}
void TForm1::TXTimerTimer() {}
void TForm1::VaComm1TxEmpty() {}
