/*
 * Turns a bridge into the metrics page's families in two steps. SnapshotOf copies the bridge's
 * gauges and totals into plain values at one moment. BridgeMetricFamilies then builds the fixed
 * list of families from that snapshot alone, so building the families needs no access to the
 * bridge. The two local helpers build the common shapes: a family with one unlabelled sample, and
 * a counter with one sample per reason label. Every name and label set is fixed here, so each page
 * has the same series and only the values change.
 */
#include "metrics/bridgemetrics.h"

#include "net/dialer.h"

namespace quillan {

namespace {

// A family with exactly one sample and no labels (the empty braces are its label list), so its
// sample line is the bare name and value, for example quillan_dials_connected 2.
TMetricFamily Single(const char* Name, TMetricType Type, const char* Unit, const char* Help, int64_t Value) {
  return {Name, Type, Unit, Help, {{{}, Value}}};
}

// Always a counter. Each pair becomes one sample labelled reason in the order given: {"overflow",
// 7} under quillan_lost_bytes_total gives quillan_lost_bytes_total{reason="overflow"} 7. An empty
// list leaves a family with header lines and no samples.
TMetricFamily ByReason(const char* Name, const char* Unit, const char* Help,
                       std::vector<std::pair<const char*, int64_t>> Reasons) {
  TMetricFamily Family{Name, TMetricType::Counter, Unit, Help, {}};
  for (const auto& [Reason, Value] : Reasons) Family.Samples.push_back({{{"reason", Reason}}, Value});
  return Family;
}

}  // namespace

// Reads each value once from the bridge; the snapshot holds its own values, so later changes to
// the bridge do not show in it.
TBridgeSnapshot SnapshotOf(const TBridge& Bridge, const std::string& Version) {
  TBridgeSnapshot Snapshot;
  Snapshot.SessionRunning = Bridge.SessionRunning();
  Snapshot.DeviceOpen = Bridge.DeviceOpen();
  Snapshot.DeviceAway = Bridge.Outage().Away;
  Snapshot.DeviceAwayMs = Bridge.DeviceAwayMs();
  Snapshot.Listeners = Bridge.ListenerCount();
  // ClientCount includes the listeners, so they are taken out here: 5 connections of which 2 are
  // listeners give Clients 3 and Listeners 2.
  Snapshot.Clients = Bridge.ClientCount() - Snapshot.Listeners;
  Snapshot.DialsConnected = Bridge.DialledCount();
  Snapshot.QueuedBytes = static_cast<int64_t>(Bridge.QueuedBytes());
  Snapshot.Totals = Bridge.Totals();
  // The dial attempts shown are the bridge's own DialAttempts() count, which replaces whatever the
  // copied totals held in that field.
  Snapshot.Totals.DialAttempts = Bridge.DialAttempts();
  Snapshot.Version = Version;
  Snapshot.Device = Bridge.DevicePath();
  Snapshot.Port = Bridge.ServerPort();
  return Snapshot;
}

std::vector<TMetricFamily> BridgeMetricFamilies(const TBridgeSnapshot& S) {
  const TBridgeTotals& T = S.Totals;
  const auto Gauge = TMetricType::Gauge;
  const auto Counter = TMetricType::Counter;
  // The info family's one sample always has value 1 and carries its facts as labels, with the port
  // turned to text. Device away seconds is the whole-second part of DeviceAwayMs, so 2999 ms shows
  // as 2. Counters end in _total and the info family in _info, so the renderer can strip those
  // endings for OpenMetrics; a unit word such as bytes stands just before them.
  return {
      {"quillan_info", TMetricType::Info, "", "The program's version, the device it serves and its TCP port.",
       {{{{"version", S.Version}, {"device", S.Device}, {"port", std::to_string(S.Port)}}, 1}}},
      Single("quillan_session_running", Gauge, "", "1 while a session runs (\"Server running\"), 0 otherwise.",
             S.SessionRunning ? 1 : 0),
      Single("quillan_device_open", Gauge, "", "1 while the serial device is open, 0 otherwise.", S.DeviceOpen ? 1 : 0),
      Single("quillan_device_away", Gauge, "",
             "1 while the device is lost under a running session and not back yet, 0 otherwise.",
             S.DeviceAway ? 1 : 0),
      {"quillan_clients_connected", Gauge, "",
       "TCP clients connected now, by role: client (served, accepted or dialled) or listener (ListenPort=).",
       {{{{"role", "client"}}, S.Clients}, {{{"role", "listener"}}, S.Listeners}}},
      Single("quillan_dials_connected", Gauge, "", "Dial= targets connected now.", S.DialsConnected),
      Single("quillan_transmit_queue_bytes", Gauge, "bytes", "Client bytes queued for the device, not yet written.",
             S.QueuedBytes),
      Single("quillan_last_error_code", Gauge, "",
             "Number of the last socket or application error (0: none since the start).", T.LastErrorCode),
      Single("quillan_connections_accepted_total", Counter, "", "TCP connections accepted.", T.ConnectionsAccepted),
      ByReason("quillan_chunks_refused_total", "",
               "Client chunks dropped unserved: the client is on the ban list, or another holds \"Strictly 1\" access.",
               {{"ban_list", T.ChunksRefusedBanList}, {"strictly_one", T.ChunksRefusedStrictlyOne}}),
      Single("quillan_device_sent_bytes_total", Counter, "bytes", "Bytes written to the device.", T.BytesToDevice),
      Single("quillan_device_sent_chunks_total", Counter, "", "Chunks written to the device.", T.ChunksToDevice),
      Single("quillan_device_received_bytes_total", Counter, "bytes",
             "Bytes gathered from the device and sent on to the clients.", T.BytesFromDevice),
      Single("quillan_device_received_chunks_total", Counter, "", "Gathered chunks of the device's bytes.",
             T.ChunksFromDevice),
      Single("quillan_clients_sent_bytes_total", Counter, "bytes",
             "Bytes sent to clients: each gathered chunk once per client it went to, and access messages.",
             T.BytesToClients),
      ByReason("quillan_lost_bytes_total", "bytes",
               "Client bytes never sent to the device: cut for want of room in the port's output (overflow), or "
               "written while the port closed (device_gone).",
               {{"overflow", T.BytesLostOverflow}, {"device_gone", T.BytesLostDeviceGone}}),
      Single("quillan_errors_total", Counter, "", "Errors counted (what \"Errors:\" shows, from the program's start).",
             T.Errors),
      Single("quillan_device_opens_total", Counter, "", "Times the serial device was opened.", T.DeviceOpens),
      Single("quillan_device_losses_total", Counter, "", "Times the device closed under a running session.",
             T.DeviceLosses),
      Single("quillan_device_away_seconds_total", Counter, "seconds",
             "Seconds the device was away under running sessions (lost until back or Stop).",
             S.DeviceAwayMs / 1000),
      Single("quillan_access_holder_changes_total", Counter, "", "Times another client's bytes went to the device.",
             T.HolderChanges),
      Single("quillan_dial_attempts_total", Counter, "", "Connections begun to Dial= targets (one per address tried).",
             T.DialAttempts),
      Single("quillan_listener_dropped_bytes_total", Counter, "bytes",
             "Bytes listeners sent, which never go to the device.", T.ListenerBytesDropped),
  };
}

}  // namespace quillan
