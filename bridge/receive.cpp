// The receive path: serial bytes gather in RxBuffer until the line has been
// quiet for "Min. Delay" (Timer1) or "Max. Length" kB have gathered, then go
// to the clients as one chunk: to every admitted client in the untimed modes,
// only to the access holder in the timed modes and "RDS".

#include <QCheckBox>
#include <QLabel>

#include <QEvent>
#include <QGroupBox>
#include <QLineEdit>

#include <chrono>
#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "app/Unit1.h"
#include "bridge/clientview.h"
#include "bridge/constants.h"
#include "bridge/receive.h"
#include "bridge/transmit.h"
#include "platform/application.h"
#include "platform/serial.h"
#include "platform/timer.h"

namespace {

int64_t SteadyMicros() {
  using namespace std::chrono;
  return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

// Fills the tooltips of "Min. Delay" and "Max. Length" with the advice just
// before they show, so the figures cost nothing while nobody looks.
class TAdviceTips : public QObject {
public:
  explicit TAdviceTips(TForm1& Owner) : QObject(&Owner), Form(Owner) {}
  bool eventFilter(QObject* Watched, QEvent* Event) override {
    if (Event->type() == QEvent::ToolTip) {
      auto* Widget = static_cast<QWidget*>(Watched);
      Widget->setToolTip(Form.GatheringAdvice(Widget == Form.Edit1 || Widget == Form.GroupBox2));
    }
    return false;
  }

private:
  TForm1& Form;
};

// Hands Chunk to one connection. A failed send has already removed the
// connection and been reported by the server's error handler, which ends with
// SilentAbort; that ends only this connection's share, not the fan-out.
// True when the whole chunk was handed over.
bool SendChunk(TSimpleTCPServer* Server, TSimpleTCPClient* Client, const std::string& Chunk) {
  try {
    size_t Done = 0;
    do {
      const int32_t Part = static_cast<int32_t>(std::min<size_t>(Chunk.size() - Done, INT32_MAX));
      if (Server->SendBuffer(Client, Chunk.data() + Done, Part) < 0) return false;
      Done += static_cast<size_t>(Part);
    } while (Done < Chunk.size());
    return true;
  } catch (const SilentAbort&) {
    return false;
  }
}

}  // namespace

// Serial input, on the UI thread; Count is only a hint and is not used.
void TForm1::VaComm1RxChar(int) {
  std::string Data = VaComm1->ReadText();
  if (Data.empty()) return;
  // Serial input pushes the next change of holder back; a stopped transmit
  // timer stays stopped.
  if (TXTimer->Enabled()) TXTimer->Restart();
  Bridge.Gathering.Input(SteadyMicros());
  if (Bridge.RxBuffer.empty())
    Bridge.RxBuffer = std::move(Data);
  else
    Bridge.RxBuffer += Data;
  if (!SessionRunning()) {
    Bridge.RxBuffer.clear();
    return;
  }
  // The limit is a 32-bit product: a setting of 0 or below, or one whose
  // product wraps negative, sends every burst at once.
  const int32_t Limit = static_cast<int32_t>(static_cast<int64_t>(Bridge.MaxLengthKB) * 1024);
  if (static_cast<int64_t>(Bridge.RxBuffer.size()) >= Limit) {
    Bridge.RxEnd = TGatherEnd::Length;
    try {
      Timer1Timer();
    } catch (...) {
      Bridge.RxEnd = TGatherEnd::Quiet;
      throw;
    }
    Bridge.RxEnd = TGatherEnd::Quiet;
  }
  Timer1->Restart();
}

// The send step: the Timer1 tick, also run directly when "Max. Length" is
// reached. Every connection gets the whole chunk with one send.
void TForm1::Timer1Timer() {
  const int Count = Server->Clients->Count();
  if (!Bridge.RxBuffer.empty() && Count > 0) {
    std::string Chunk;
    Chunk.swap(Bridge.RxBuffer);
    const bool ToEveryone = Bridge.TdmaSlot < FirstTimedSlot;

    // A failed send removes its connection from Clients (keeping the order of
    // the rest), so the walk goes by identity over the list as it was.
    std::vector<TConnId> Targets;
    Targets.reserve(static_cast<size_t>(Count));
    for (int I = 0; I < Count; ++I) {
      const TConnId Id = IdOf((*Server->Clients)[I]);
      if (ToEveryone || Id == Bridge.AccessHolder) Targets.push_back(Id);
    }
    // Entries only go away meanwhile, so each target lies at or after the
    // place of the one before it (which may itself be gone from there).
    const bool Tracing = RX->isChecked() && Bridge.Trace.IsOpen();
    Bridge.RxSentTo.clear();
    int From = 0;
    for (const TConnId& Id : Targets) {
      TProofList& Clients = *Server->Clients;
      int At = From;
      while (At < Clients.Count() && !(IdOf(Clients[At]) == Id)) ++At;
      if (At == Clients.Count()) continue;  // gone meanwhile
      From = At;
      TSimpleTCPClient* Client = Clients[At];
      if (Banned(Client->Host(), Client->Socket())) continue;
      if (Tracing) {
        TracePeer(Id, Client);  // while the connection is sure to be there
        Bridge.RxSentTo.push_back(Id);
      }
      if (SendChunk(Server, Client, Chunk))
        if (TClientFigures* Figures = FiguresOf(Bridge, Id)) Figures->BytesTo += static_cast<int64_t>(Chunk.size());
    }

    const int32_t Length = static_cast<int32_t>(std::min<size_t>(Chunk.size(), INT32_MAX));
    Bridge.RxBytes += static_cast<int64_t>(Chunk.size());
    auto& History = Bridge.RxLengthHistory;
    History[0] = History[1];
    History[1] = History[2];
    History[2] = Length;
    const int64_t Sum = int64_t(History[0]) + History[1] + History[2];
    Label15->SetValue(QString::number(Sum / 3));
    ShowRxBytes();
    Bridge.Gathering.Chunk(Chunk.size(), Bridge.RxEnd);
    if (RX->isChecked()) LogniText(Chunk, TRecordKind::Received);
  }
  // Nobody to send to: the gathered bytes are dropped uncounted.
  if (!Bridge.RxBuffer.empty() && Server->Clients->Count() == 0) Bridge.RxBuffer.clear();

  // Once a session has started, this tick is where a transmit queue whose
  // drain notice was lost (port closed while writing) is set going again.
  // Otherwise the buffer is empty and nothing happens until the next burst,
  // which restarts the timer, so the timer sleeps.
  if (!ResumeStalledTransmitter(*this)) Timer1->Park();
}

QString TForm1::GatheringAdvice(bool ForMinDelay) const {
  const int MinDelay = Timer1->Interval();
  const TGatherAdvice Advice = Bridge.Gathering.Advise(MinDelay);
  return QString::fromStdString(ForMinDelay ? MinDelayAdvice(Advice, MinDelay)
                                            : MaxLengthAdvice(Advice, Bridge.MaxLengthKB));
}

void InstallGatheringAdvice(TForm1& Form) {
  auto* Tips = new TAdviceTips(Form);
  for (QWidget* Widget : {static_cast<QWidget*>(Form.Edit1), static_cast<QWidget*>(Form.GroupBox2),
                          static_cast<QWidget*>(Form.Edit2), static_cast<QWidget*>(Form.GroupBox3)})
    Widget->installEventFilter(Tips);
}
