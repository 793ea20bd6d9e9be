#pragma once
// Line settings of the serial component as termios flags, and applying them to
// a device. Kept apart from the component so that the kernel's termios2
// structure (needed for rates without a B constant) stays out of the headers.

#include <string>

namespace quillan {

class TSerialPort;
struct TSerialFlowControl;
struct TSerialLineLevels;

// What an open does with the modem lines DTR and RTS: the lines raised and
// dropped right after the line settings are applied, and whether closing the
// port drops both (the HUPCL flag).
struct TModemLinePlan {
  int Raise = 0;  // TIOCM_DTR, TIOCM_RTS
  int Drop = 0;
  bool HangUpOnClose = true;
  // A level was asked for: a device with modem lines that refuses it fails
  // the open. Otherwise a refusal is ignored, as it always was.
  bool Required = false;

  bool operator==(const TModemLinePlan&) const = default;
};

// A level given in Levels wins over the Control flag of its line; any level
// given turns hang-up on close off (for both lines: the flag is one).
TModemLinePlan PlanModemLines(const TSerialFlowControl& Flow, const TSerialLineLevels& Levels);

struct TLineSettings {
  unsigned ControlFlags = 0;  // CSIZE, PARENB, PARODD, CMSPAR, CSTOPB, CRTSCTS
  unsigned InputFlags = 0;    // IXON, IXOFF
  int BitsPerSecond = 0;
  // Start bit, data bits, parity bit and stop bits: line time of one byte.
  int BitsPerChar = 10;
  TModemLinePlan ModemLines;
};

// The flags for the component's settings; false with the reason when this
// platform cannot apply them (4 data bits, DSR output flow, 1.5 stop bits
// other than with 5 data bits, a rate of 0 or below).
bool LineSettingsFor(const TSerialPort& Comm, TLineSettings& Line, std::string& Why);

// Raw 8-bit line with the given settings, receiver on, modem status ignored,
// hang-up on close as Line.ModemLines says. Reads the settings back and fails when the driver did not take them all
// (a rate is taken when the driver's rate is within 3% of the one asked for).
bool ApplyLineSettings(int Fd, const TLineSettings& Line, std::string& Why);

// Raises and drops DTR and RTS as planned. Devices without modem lines
// (pseudo-terminals answer ENOTTY or EINVAL) are left as they are and count as
// done; another refusal is false with the reason when the plan requires the
// levels, and ignored otherwise.
bool SetModemLines(int Fd, const TModemLinePlan& Plan, std::string& Why);

// ApplyLineSettings on a device already in use: when the device does not
// take Line, the settings it had before are put back, so a refused change
// leaves the line as it was.
bool ChangeLineSettings(int Fd, const TLineSettings& Line, std::string& Why);

// Starts or ends a BREAK on the line (TIOCSBRK, TIOCCBRK): the line is held
// in the spacing state from the one call to the other, for as long as the
// caller wants, without blocking.
bool SetBreak(int Fd, bool On, std::string& Why);

// Raises or drops one modem line (TIOCM_DTR or TIOCM_RTS). A device without
// modem lines counts as done.
bool SetModemLine(int Fd, int Line, bool On, std::string& Why);

// The input modem lines now: TIOCM_CTS, TIOCM_DSR, TIOCM_RI and TIOCM_CD as
// set. False when the device has no modem lines (a pseudo-terminal).
bool ReadModemStatus(int Fd, int& Lines);

// Whether Fd is the slave side of a pseudo-terminal. Such a device has no
// line: the kernel keeps it at 8 bits without parity whatever is asked.
bool IsPseudoTerminal(int Fd);

}  // namespace quillan
