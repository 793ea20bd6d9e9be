#pragma once
// Line settings of the serial component as termios flags, and applying them to
// a device. Kept apart from the component so that the kernel's termios2
// structure (needed for rates without a B constant) stays out of the headers.

#include <string>

class TVaComm;

struct TLineSettings {
  unsigned ControlFlags = 0;  // CSIZE, PARENB, PARODD, CMSPAR, CSTOPB, CRTSCTS
  unsigned InputFlags = 0;    // IXON, IXOFF
  int BitsPerSecond = 0;
  // Start bit, data bits, parity bit and stop bits: line time of one byte.
  int BitsPerChar = 10;
};

// The flags for the component's settings; false with the reason when this
// platform cannot apply them (4 data bits, DSR output flow, 1.5 stop bits
// other than with 5 data bits, a rate of 0 or below).
bool LineSettingsFor(const TVaComm& Comm, TLineSettings& Line, std::string& Why);

// Raw 8-bit line with the given settings, receiver on, modem status ignored.
// Reads the settings back and fails when the driver did not take them all
// (a rate is taken when the driver's rate is within 3% of the one asked for).
bool ApplyLineSettings(int Fd, const TLineSettings& Line, std::string& Why);

// Raises or drops DTR and RTS; devices without modem lines (pseudo-terminals)
// are left as they are.
void SetModemLines(int Fd, bool Dtr, bool Rts);

// Whether Fd is the slave side of a pseudo-terminal. Such a device has no
// line: the kernel keeps it at 8 bits without parity whatever is asked.
bool IsPseudoTerminal(int Fd);
