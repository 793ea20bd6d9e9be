#pragma once
// What the metrics page says about a bridge: a snapshot of its outputs as
// plain values, and the metric families made from it. Names start with
// "quillan_", carry their unit, and counters end in "_total"; counters come
// from the bridge's totals, which never go back for the life of the program.
// No per-client labels: the number of series stays fixed.

#include <cstdint>
#include <string>
#include <vector>

#include "bridge/bridge.h"
#include "metrics/exposition.h"

namespace quillan {

struct TBridgeSnapshot {
  bool SessionRunning = false;
  bool DeviceOpen = false;
  bool DeviceAway = false;       // lost under a running session, not back yet
  int64_t DeviceAwayMs = 0;      // under running sessions, the ongoing outage included
  int64_t Clients = 0;    // served clients (accepted and dialled), listeners not among them
  int64_t Listeners = 0;  // clients of ListenPort=
  int64_t DialsConnected = 0;
  int64_t QueuedBytes = 0;
  TBridgeTotals Totals;
  std::string Version;
  std::string Device;
  uint16_t Port = 0;
};

// The bridge's outputs as they stand; Version is the program's.
TBridgeSnapshot SnapshotOf(const TBridge& Bridge, const std::string& Version);

// The families of the page, in a fixed order: the info family, the gauges,
// then the counters.
std::vector<TMetricFamily> BridgeMetricFamilies(const TBridgeSnapshot& Snapshot);

}  // namespace quillan
