/*
 * Turns the component's port settings into termios2 flags and a rate, writes them to an open
 * descriptor, and drives BREAK and the modem lines. LineSettingsFor checks the settings and builds
 * a TLineSettings, with the modem-line plan from PlanModemLines. ApplyLineSettings writes it with
 * TCSETS2 and reads it back to catch what the driver dropped; ChangeLineSettings adds a restore of
 * the previous settings on failure. SetModemLines carries out the plan, and pseudo-terminals,
 * recognised by their major number, get a looser read-back check.
 */
#include "platform/serialline.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <asm/termbits.h>

#include "platform/serial.h"

namespace quillan {

namespace {

// Rates without a B constant are only taken through the kernel's termios2
// and its TCGETS2/TCSETS2 requests. The kernel's own definition is used
// (asm/termbits.h, which excludes the C library's termios.h): a copy of the
// structure could drift from the size those requests carry.
constexpr tcflag_t OtherRate = BOTHER;  // the rate is in c_ispeed/c_ospeed

// Pairs a rate with its B constant; RateCodes lists every rate that has one.
struct TRateCode {
  int Rate;
  tcflag_t Code;
};
constexpr TRateCode RateCodes[] = {
    {50, B50},         {75, B75},         {110, B110},       {134, B134},
    {150, B150},       {200, B200},       {300, B300},       {600, B600},
    {1200, B1200},     {1800, B1800},     {2400, B2400},     {4800, B4800},
    {9600, B9600},     {19200, B19200},   {38400, B38400},   {57600, B57600},
    {115200, B115200}, {230400, B230400}, {460800, B460800}, {921600, B921600},
};

// A rate missing from the table, such as 250000, gets BOTHER, so the kernel takes it from c_ispeed
// and c_ospeed, which ApplyLineSettings always fills.
tcflag_t CodeForRate(int Rate) {
  for (const auto& R : RateCodes)
    if (R.Rate == Rate) return R.Code;
  return OtherRate;
}

// With BOTHER the rate is c_ospeed; a B code missing from the table gives 0, which then fails
// ApplyLineSettings' 3% check.
long RateOf(const termios2& T) {
  const tcflag_t Code = T.c_cflag & CBAUD;
  if (Code == OtherRate) return static_cast<long>(T.c_ospeed);
  for (const auto& R : RateCodes)
    if (R.Code == Code) return R.Rate;
  return 0;
}

// The control and input bits the read-back compares with what was asked for; other bits the driver
// may change are not checked.
constexpr tcflag_t ControlMask = CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS;
constexpr tcflag_t InputMask = IXON | IXOFF;

}  // namespace

// ApplyLineSettings uses this to skip the CSIZE and PARENB comparison on pseudo-terminals.
bool IsPseudoTerminal(int Fd) {
  struct stat St;
  if (::fstat(Fd, &St) != 0 || !S_ISCHR(St.st_mode)) return false;
  const unsigned Major = major(St.st_rdev);
  return Major >= 136 && Major <= 143;  // UNIX98 pty slaves
}

bool LineSettingsFor(const TSerialPort& Comm, TLineSettings& Line, std::string& Why) {
  // Line is reset first; on a false return it may hold part of the flags, so only Why is
  // meaningful then.
  Line = TLineSettings{};
  int DataBits = 8;
  switch (Comm.Databits) {
    case TDataBits::Five: Line.ControlFlags |= CS5; DataBits = 5; break;
    case TDataBits::Six: Line.ControlFlags |= CS6; DataBits = 6; break;
    case TDataBits::Seven: Line.ControlFlags |= CS7; DataBits = 7; break;
    case TDataBits::Eight: Line.ControlFlags |= CS8; DataBits = 8; break;
    default: Why = "4 data bits are not supported"; return false;
  }
  switch (Comm.Parity) {
    case TParity::None: break;
    case TParity::Odd: Line.ControlFlags |= PARENB | PARODD; break;
    case TParity::Even: Line.ControlFlags |= PARENB; break;
    case TParity::Mark: Line.ControlFlags |= PARENB | PARODD | CMSPAR; break;
    case TParity::Space: Line.ControlFlags |= PARENB | CMSPAR; break;
    default: Why = "unknown parity"; return false;
  }
  // termios has one "more stop bits" flag: a UART sends 1.5 stop bits after a
  // 5-bit byte and 2 after longer ones, so each of 1.5 and 2 is possible only
  // with its own byte sizes.
  int StopBits = 1;
  switch (Comm.Stopbits) {
    case TStopBits::One: break;
    case TStopBits::OneAndHalf:
      if (DataBits != 5) { Why = "1.5 stop bits need 5 data bits"; return false; }
      Line.ControlFlags |= CSTOPB;
      // 1.5 stop bits are counted as 2 in BitsPerChar: 5 data bits, no parity gives 1 + 5 + 0 + 2
      // = 8.
      StopBits = 2;
      break;
    case TStopBits::Two:
      if (DataBits == 5) { Why = "2 stop bits are not possible with 5 data bits"; return false; }
      Line.ControlFlags |= CSTOPB;
      StopBits = 2;
      break;
    default: Why = "unknown stop bits"; return false;
  }
  if (Comm.FlowControl.OutDsrFlow) {
    Why = "DSR output flow control is not supported";
    return false;
  }
  if (Comm.FlowControl.OutCtsFlow) Line.ControlFlags |= CRTSCTS;
  if (Comm.FlowControl.XonXoffIn) Line.InputFlags |= IXOFF;
  if (Comm.FlowControl.XonXoffOut) Line.InputFlags |= IXON;
  if (Comm.Baudrate <= 0) {
    Why = "invalid baud rate";
    return false;
  }
  Line.BitsPerSecond = Comm.Baudrate;
  // For 8N1 this is 1 + 8 + 0 + 1 = 10; for 7E2 it is 1 + 7 + 1 + 2 = 11.
  Line.BitsPerChar = 1 + DataBits + ((Line.ControlFlags & PARENB) ? 1 : 0) + StopBits;
  Line.ModemLines = PlanModemLines(Comm.FlowControl, Comm.LineLevels);
  return true;
}

bool ApplyLineSettings(int Fd, const TLineSettings& Line, std::string& Why) {
  termios2 T;
  if (::ioctl(Fd, TCGETS2, &T) != 0) {
    Why = std::strerror(errno);
    return false;
  }
  // All input translation, stripping and break handling are cleared so bytes arrive unchanged;
  // only the asked IXON and IXOFF are set back.
  T.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IUCLC | IXON |
                 IXOFF | IXANY | INPCK | IMAXBEL);
  T.c_iflag |= Line.InputFlags;
  T.c_oflag &= ~OPOST;
  T.c_lflag &= ~(ECHO | ECHOE | ECHOK | ECHONL | ICANON | ISIG | IEXTEN);
  // Every rate code is cleared so the single code set below is the only one present.
  T.c_cflag &= ~(ControlMask | CBAUD | CIBAUD | HUPCL);
  T.c_cflag |= Line.ControlFlags | CREAD | CLOCAL | CodeForRate(Line.BitsPerSecond);
  if (Line.ModemLines.HangUpOnClose) T.c_cflag |= HUPCL;
  T.c_ispeed = T.c_ospeed = static_cast<speed_t>(Line.BitsPerSecond);
  // A blocking read returns as soon as one byte is there, with no timer between bytes.
  T.c_cc[VMIN] = 1;
  T.c_cc[VTIME] = 0;
  if (::ioctl(Fd, TCSETS2, &T) != 0) {
    Why = std::strerror(errno);
    return false;
  }

  // The driver keeps what it supports and drops the rest without an error.
  termios2 Got;
  if (::ioctl(Fd, TCGETS2, &Got) != 0) {
    Why = std::strerror(errno);
    return false;
  }
  const tcflag_t Checked = IsPseudoTerminal(Fd) ? ControlMask & ~(CSIZE | PARENB) : ControlMask;
  if ((Got.c_cflag & Checked) != (Line.ControlFlags & Checked) ||
      (Got.c_iflag & InputMask) != Line.InputFlags) {
    Why = "the device does not support these line settings";
    return false;
  }
  const long Rate = RateOf(Got);
  // Multiplying avoids integer division: asking 115200 and getting 111111 gives 4089 * 100 =
  // 408900, more than 3 * 115200 = 345600, so it fails.
  if (std::labs(Rate - Line.BitsPerSecond) * 100 > 3L * Line.BitsPerSecond) {
    Why = "the device does not support " + std::to_string(Line.BitsPerSecond) + " baud";
    return false;
  }
  return true;
}

bool ChangeLineSettings(int Fd, const TLineSettings& Line, std::string& Why) {
  termios2 Before;
  if (::ioctl(Fd, TCGETS2, &Before) != 0) {
    Why = std::strerror(errno);
    return false;
  }
  if (ApplyLineSettings(Fd, Line, Why)) return true;
  ::ioctl(Fd, TCSETS2, &Before);
  return false;
}

bool SetBreak(int Fd, bool On, std::string& Why) {
  if (::ioctl(Fd, On ? TIOCSBRK : TIOCCBRK) == 0) return true;
  Why = std::string("cannot ") + (On ? "start" : "end") + " the BREAK: " + std::strerror(errno);
  return false;
}

bool SetModemLine(int Fd, int Line, bool On, std::string& Why) {
  int Bits = Line;
  // ENOTTY and EINVAL mean no modem lines and count as done.
  if (::ioctl(Fd, On ? TIOCMBIS : TIOCMBIC, &Bits) == 0 || errno == ENOTTY || errno == EINVAL) return true;
  Why = std::string("cannot set ") + (Line == TIOCM_DTR ? "DTR" : "RTS") + ": " + std::strerror(errno);
  return false;
}

bool ReadModemStatus(int Fd, int& Lines) {
  int Bits = 0;
  if (::ioctl(Fd, TIOCMGET, &Bits) != 0) return false;
  // Only the input lines are kept; DTR and RTS bits from TIOCMGET are masked out.
  Lines = Bits & (TIOCM_CTS | TIOCM_DSR | TIOCM_RI | TIOCM_CD);
  return true;
}

TModemLinePlan PlanModemLines(const TSerialFlowControl& Flow, const TSerialLineLevels& Levels) {
  TModemLinePlan Plan;
  // With Levels.Dtr false and ControlDtr true, DTR goes to Drop; with Levels.Rts unset and
  // ControlRts true, RTS goes to Raise.
  const bool Dtr = Levels.Dtr.value_or(Flow.ControlDtr);
  const bool Rts = Levels.Rts.value_or(Flow.ControlRts);
  (Dtr ? Plan.Raise : Plan.Drop) |= TIOCM_DTR;
  (Rts ? Plan.Raise : Plan.Drop) |= TIOCM_RTS;
  // Any given level makes the plan required and turns HUPCL off for both lines, since the flag is
  // shared.
  Plan.Required = Levels.Any();
  Plan.HangUpOnClose = !Plan.Required;
  return Plan;
}

bool SetModemLines(int Fd, const TModemLinePlan& Plan, std::string& Why) {
  // Raise runs before Drop; a mask of 0 skips its ioctl, and each line lands in exactly one of the
  // two masks.
  for (const auto& [Request, Lines] : {std::pair{TIOCMBIS, Plan.Raise}, std::pair{TIOCMBIC, Plan.Drop}}) {
    if (!Lines) continue;
    int Bits = Lines;
    // When the plan is not required, every error is passed over.
    if (::ioctl(Fd, Request, &Bits) == 0 || errno == ENOTTY || errno == EINVAL || !Plan.Required) continue;
    Why = std::string("cannot set DTR and RTS: ") + std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace quillan
