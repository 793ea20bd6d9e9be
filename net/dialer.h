#pragma once
// Connections this program makes itself (Dial= in [General]): a device
// server's "TCP client mode" for a peer that cannot be reached by a
// listening bridge (behind NAT, a firewall that lets only outgoing
// connections through). Each target is kept connected while the dialer
// runs; a connection once made joins the server's clients
// (TTcpServer::Adopt) and is served as any accepted one.
//
// A target whose attempt fails or whose connection ends is dialled again
// after a growing wait: 1 s, doubling with each failure in a row up to 60 s,
// each wait drawn within a fifth around its value so that many bridges
// restarted together do not dial in step. Names are looked up without
// blocking the event loop (QHostInfo); a name with several addresses is
// tried address by address within one attempt. An attempt that has not
// connected within ConnectTimeoutMs fails.
//
// OnFailure fires when a target's failure words differ from the last ones
// said for it (a connection that was made clears them), so a peer that stays
// down is said once, not at every attempt. Handlers run on the UI thread
// through the dispatch helper; they may stop the dialer or change its
// targets.

#include <QObject>
#include <QPointer>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "net/dialtarget.h"

namespace quillan {

class TTcpServer;
class TTcpConnection;
class TTcpSocket;

class TDialer : public QObject {
  Q_OBJECT
public:
  // Tag: the ListenerTag() its connections carry in Server's clients.
  TDialer(TTcpServer& Server, int Tag, QObject* Parent = nullptr);
  ~TDialer() override;

  // Taken at once: while running, connections to targets no longer named
  // end, new targets are dialled, targets that stay keep their connection.
  void SetTargets(std::vector<TDialTarget> Targets);
  const std::vector<TDialTarget>& Targets() const { return FTargets; }
  // Begins dialling every target (nothing when already running).
  void Start();
  // Ends every attempt and every connection it made (as an orderly close by
  // the peer is handled: the server's OnClientDisconnected runs for each).
  void Stop();
  bool Running() const { return FRunning; }

  // Attempts begun since the program started (one per address tried).
  int64_t Attempts() const { return FAttempts; }
  // Targets connected now.
  int Connected() const;
  // The state of the dialled connection Client in words ("dialled
  // example.org:5000 (127.0.0.1), connected after 3 attempts"); empty for a
  // connection this dialer did not make.
  std::string Describe(const TTcpSocket* Client) const;

  int ConnectTimeoutMs = 10000;
  // Target (as DialTargetText writes it), Words: why the attempt failed.
  std::function<void(const std::string& Target, const std::string& Words)> OnFailure;
  // Target connected (its connection has joined the clients already).
  std::function<void(const std::string& Target)> OnConnected;

private:
  struct TSlot;
  void Begin(TSlot& Slot);
  void Resolved(TSlot& Slot, std::vector<std::string> Addresses, const std::string& Failure);
  void TryAddress(TSlot& Slot);
  void ConnectDone(TSlot& Slot, int32_t ErrorCode);
  void AttemptFailed(TSlot& Slot, const std::string& Words);
  void Lost(TSlot& Slot);
  void Schedule(TSlot& Slot, int WaitMs);
  void Halt(TSlot& Slot, bool EndConnection);
  TSlot* SlotOf(const TTcpSocket* Client) const;

  TTcpServer& Server;
  int Tag;
  bool FRunning = false;
  int64_t FAttempts = 0;
  std::vector<TDialTarget> FTargets;
  std::vector<std::unique_ptr<TSlot>> Slots;
};

}  // namespace quillan
