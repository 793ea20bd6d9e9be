#pragma once
// Transmit-side helpers shared by the receive path.

#include <cstddef>

class TForm1;

// Starts the transmit timer when a queued chunk has nothing left to move it:
// the timer is stopped (or parked), a transmit step has run since the queue
// was last found empty, and no drain notice is to come because the port's
// output has already drained or the port was closed (its pending notice is
// then dropped with the port). With the "(Null)" device there is no drain to
// wait for. Returns true while the queue still waits for a drain notice that
// may yet be lost, so the caller should look again later.
bool ResumeStalledTransmitter(TForm1& Form);

// What the transmit queue may hold before the connections that send to it are
// no longer read: backpressure through TCP instead of unbounded memory. The
// chunk count matters as much as the bytes, because every change of holder
// waits for a tick; each connection adds at most one chunk past the bound.
inline constexpr size_t TxQueueLimit = 1024 * 1024;
inline constexpr size_t TxQueueChunkLimit = 256;

// Stops or resumes reading on every connection; a connection accepted while
// reading is stopped starts stopped.
void SetReadersPaused(TForm1& Form, bool Paused);
