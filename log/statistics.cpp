// The counters' labels: each is updated by the handler that changes its
// counter, in the same step, in plain decimal to the full 64-bit value.

#include <QLabel>

#include "app/Unit1.h"

void TForm1::ShowErrorCount() { Label20->SetValue(QString::number(Bridge.ErrorCount)); }

void TForm1::ShowTxBytes() { Label8->SetValue(QString::number(Bridge.TxBytes)); }

void TForm1::ShowRxBytes() { Label9->SetValue(QString::number(Bridge.RxBytes)); }
