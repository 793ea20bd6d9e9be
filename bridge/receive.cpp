// The receive path: serial bytes gather until the line has been quiet for
// "Min. Delay" (the gathering timer) or "Max. Length" kB have gathered, then
// go to the clients as one chunk: to every admitted client in the untimed
// modes, only to the access holder in the timed modes and "RDS"; listeners
// get every chunk. With a delimiter (Delimiter=) a chunk ends right after
// it, "Max. Length" still cuts a line that has none, and an unfinished line
// goes after DelimiterWait of quiet rather than "Min. Delay".

#include <chrono>
#include <algorithm>
#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "bridge/bridge.h"
#include "bridge/delimiter.h"
#include "platform/serial.h"
#include "platform/timer.h"

namespace quillan {

namespace {

int64_t SteadyMicros() {
  using namespace std::chrono;
  return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

// Hands Chunk to one connection; false when a send failed (the connection is
// then marked, and removed and reported when the walk over the clients ends).
bool SendChunk(TTcpServer& Server, TTcpConnection* Client, const std::string& Chunk) {
  size_t Done = 0;
  do {
    const int32_t Part = static_cast<int32_t>(std::min<size_t>(Chunk.size() - Done, INT32_MAX));
    if (Server.SendBuffer(Client, Chunk.data() + Done, Part) < 0) return false;
    Done += static_cast<size_t>(Part);
  } while (Done < Chunk.size());
  return true;
}

}  // namespace

// Serial input: every byte waiting is read and gathered.
void TBridge::DeviceInput() {
  std::string Data = FSerial->ReadText();
  if (Data.empty()) return;
  FTransmitter->DeviceTalked();
  S.Gathering.Input(SteadyMicros());
  const size_t Before = S.RxBuffer.size();
  if (S.RxBuffer.empty())
    S.RxBuffer = std::move(Data);
  else
    S.RxBuffer += Data;
  if (!SessionRunning()) {
    S.RxBuffer.clear();
    return;
  }
  // The limit is a 32-bit product: a setting of 0 or below, or one whose
  // product wraps negative, sends every burst at once.
  const int32_t Limit = static_cast<int32_t>(static_cast<int64_t>(S.MaxLengthKB) * 1024);
  if (!S.Delimiter.empty() && Limit > 0) {
    SendDelimitedChunks(Before, static_cast<size_t>(Limit));
  } else if (static_cast<int64_t>(S.RxBuffer.size()) >= Limit) {
    S.RxEnd = TGatherEnd::Length;
    SendGatheredChunk();
    S.RxEnd = TGatherEnd::Quiet;
  }
  FGatherTimer->Restart();
}

// Cuts every whole line (and every "Max. Length" piece of a line too long)
// off the gathered bytes and sends each as a chunk of its own; the rest
// waits for its delimiter, more bytes or the quiet of DelimiterWait. Only
// bytes from SearchFrom on are new, so only a delimiter ending there is looked
// for first.
void TBridge::SendDelimitedChunks(size_t SearchFrom, size_t Limit) {
  size_t Cut = DelimitedCut(S.RxBuffer, SearchFrom, S.Delimiter, Limit);
  if (Cut == 0) return;
  std::string Pending;
  Pending.swap(S.RxBuffer);
  const std::string_view Rest(Pending);
  size_t Start = 0;
  do {
    S.RxBuffer.assign(Pending, Start, Cut);
    S.RxEnd = Rest.substr(Start, Cut).ends_with(S.Delimiter) ? TGatherEnd::Delimiter : TGatherEnd::Length;
    SendGatheredChunk();
    S.RxBuffer.clear();
    Start += Cut;
    Cut = DelimitedCut(Rest.substr(Start), 0, S.Delimiter, Limit);
  } while (Cut != 0);
  S.RxEnd = TGatherEnd::Quiet;
  S.RxBuffer.assign(Pending, Start);
}

// Every connection gets the whole chunk with one send. A connection whose
// send fails is reported once the whole step is done: the others get the
// chunk, it is counted and logged, and the report's handler does not run in
// the middle of the walk.
void TBridge::SendGatheredChunk() {
  const TTcpServer::TWalk Walk(*FServer);
  const int Count = FServer->Clients->Count();
  if (!S.RxBuffer.empty() && Count > 0) {
    std::string Chunk;
    Chunk.swap(S.RxBuffer);
    const bool ToEveryone = S.Mode.ToEveryone();

    // The walk goes over the states taken before, so it stays right however
    // the server's list changes under it.
    std::vector<std::shared_ptr<TClientState>> Targets;
    Targets.reserve(static_cast<size_t>(Count));
    for (int I = 0; I < Count; ++I) {
      TTcpConnection* Client = (*FServer->Clients)[I];
      auto State = std::static_pointer_cast<TClientState>(Client->State);
      if (State && (ToEveryone || State == FTransmitter->Holder() || Client->ListenerTag() == ListenOnlyListener))
        Targets.push_back(std::move(State));
    }
    // Entries only go away meanwhile, so each target lies at or after the
    // place of the one before it (which may itself be gone from there).
    const bool Tracing = FSettings.LogReceived && FLog.Tracing();
    S.RxSentTo.clear();
    int From = 0;
    for (const auto& Target : Targets) {
      TConnectionList& Clients = *FServer->Clients;
      int At = From;
      while (At < Clients.Count() && Clients[At]->State != Target) ++At;
      if (At == Clients.Count()) continue;  // gone meanwhile
      From = At;
      TTcpConnection* Client = Clients[At];
      if (Refused(Client)) continue;
      if (Tracing) S.RxSentTo.push_back(Target);
      if (SendChunk(*FServer, Client, Chunk)) {
        Target->Figures.BytesTo += static_cast<int64_t>(Chunk.size());
        FTotals.BytesToClients += static_cast<int64_t>(Chunk.size());
      }
    }

    const int32_t Length = static_cast<int32_t>(std::min<size_t>(Chunk.size(), INT32_MAX));
    FFigures.RxBytes += static_cast<int64_t>(Chunk.size());
    FTotals.BytesFromDevice += static_cast<int64_t>(Chunk.size());
    ++FTotals.ChunksFromDevice;
    auto& History = S.RxLengthHistory;
    History[0] = History[1];
    History[1] = History[2];
    History[2] = Length;
    FFigures.AverageLength = (int64_t(History[0]) + History[1] + History[2]) / 3;
    ShowFigures();
    S.Gathering.Chunk(Chunk.size(), S.RxEnd);
    if (FSettings.LogReceived) WriteRecord(Chunk, TRecordKind::Received);
  }
  // Nobody to send to: the gathered bytes are dropped uncounted.
  if (!S.RxBuffer.empty() && FServer->Clients->Count() == 0) S.RxBuffer.clear();
  // The buffer is empty: nothing happens until the next burst, which
  // restarts the timer, so the timer sleeps.
  FGatherTimer->Park();
}

std::string TBridge::GatheringAdvice(bool ForMinDelay) const {
  const int MinDelay = FGatherTimer->Interval();
  const TGatherAdvice Advice = S.Gathering.Advise(MinDelay);
  if (!ForMinDelay) return MaxLengthAdvice(Advice, S.MaxLengthKB);
  std::string Text = MinDelayAdvice(Advice, MinDelay);
  if (const int64_t Longest = FTransmitter->LongestWaitMs(); Longest > LongWaitMs)
    Text += "\nA client's chunk waited up to " + std::to_string(Longest / 1000) +
            " s while the device kept talking; MaxWait= in [General] bounds that wait";
  return Text;
}

}  // namespace quillan
