#pragma once
// The program's fixed codes and defaults in one place: the access-mode codes
// the "TDMA" list maps to, the list indexes the bridge tells apart, the
// defaults of the edits and timers, and the default access messages. The
// window, the bridge and the tests all read them from here.

#include <cstdint>

namespace quillan {

// --- Access-mode codes (TdmaSlot) ---
// "(None)": every admitted client gets the serial data, changes of holder
// every MinTxInterval.
inline constexpr int32_t NoAccessModeSlot = 0;
// "Strictly 1" and "Strictly 1i": only the oldest connection is served.
inline constexpr int32_t StrictlyOneSlot = 1;
// "RDS": the interval after each chunk depends on the encoder command in it.
inline constexpr int32_t RdsSlot = 101;
// Codes from here on are timed modes: serial data goes to the access holder
// only. Below it, every admitted client gets it.
inline constexpr int32_t FirstTimedSlot = 10;
// The transmit timer never ticks faster than this, whatever the slot.
inline constexpr int MinTxInterval = 50;

// --- List indexes ---
// "COM1" ... "COM256" come first in the "COM Port" list, then "(Null)".
inline constexpr int ComPortCount = 256;
inline constexpr int NullDeviceIndex = ComPortCount;
// "Strictly 1i" in the "TDMA" list: "Strictly 1" that also tells clients.
inline constexpr int StrictlyOneInformedIndex = 2;

// --- Defaults ---
inline constexpr int DefaultServerPort = 23;
inline constexpr int DefaultMinDelayMs = 30;  // "Min. Delay"
inline constexpr int DefaultMaxLengthKB = 1;  // "Max. Length"
// With a delimiter, an unfinished line goes after this much quiet (ms).
inline constexpr int DefaultDelimiterWaitMs = 1000;
inline constexpr int MaxDelimiterWaitMs = 3600000;
// Start attempts repeat this often until a session runs.
inline constexpr int RetryIntervalMs = 20000;
// A device lost during a session is watched for this long after the loss:
// a USB adapter's node is removed a moment after its port hangs up, and an
// attempt on the going node would fail and leave the rest to the retries.
inline constexpr int LostDeviceSettleMs = 250;
// A log record waits in the file's buffer at most this long: someone who
// follows the file (tail -f) sees it, and a busy port still writes in blocks.
inline constexpr int LogFlushMs = 500;
// Seconds of silence before an accepted connection is probed (KeepAlive=).
inline constexpr int DefaultKeepAliveSeconds = 60;
// The TLS port: a client that has not finished its handshake in this time is
// dropped, and at most this many handshakes are under way at once (more
// connections are reset as they come). A real crowd reconnecting together
// fits; a flood of connections that never shake hands holds at most that many
// descriptors and handshake states (a few kB each) for that long, and never
// the plain port's clients or the device.
inline constexpr int TlsHandshakeTimeoutMs = 10000;
inline constexpr int TlsMaxPendingHandshakes = 64;

// The access messages of "Strictly 1i" when the settings file has none.
inline constexpr const char* DefaultAccessDeniedMsg =
    "You do not have access to the remote serial port at this time, please wait.";
inline constexpr const char* DefaultAccessAllowedMsg = "You have gained access to the remote serial port now.";

}  // namespace quillan
