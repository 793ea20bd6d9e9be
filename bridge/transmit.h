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

// Bytes the transmit queue may hold before the connections that send to it are
// no longer read (backpressure through TCP instead of unbounded memory).
inline constexpr size_t TxQueueLimit = 1024 * 1024;

// Reads again from every connection paused by the queue bound.
void ResumePausedReaders(TForm1& Form);
