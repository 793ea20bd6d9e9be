/*
 * Translates native errno values into the program's socket error numbers and gives each number its
 * display text. Counterpart holds the single errno-to-number table; SocketErrorFromErrno and
 * LastSocketError pass through it and fall back to the native number when it has no entry, and
 * SocketErrorText works on the numbers they return, so an unmapped native number reaches its
 * default text.
 */
#include "net/socketerror.h"

#include <cerrno>

namespace quillan {

namespace {

// The program's error for a native errno value; None when it has no counterpart.
TSocketError Counterpart(int Errno) {
  // Several errno values collapse into one number (EACCES and EPERM, EMFILE and ENFILE, EPIPE and
  // ECONNRESET, ENOBUFS and ENOMEM), so the number alone cannot tell which of a pair the system
  // reported.
  switch (Errno) {
    case EINTR: return TSocketError::Interrupted;
    case EBADF: return TSocketError::BadDescriptor;
    case EACCES:
    case EPERM: return TSocketError::AccessDenied;
    case EFAULT: return TSocketError::BadAddress;
    case EINVAL: return TSocketError::InvalidArgument;
    case EMFILE:
    case ENFILE: return TSocketError::TooManyOpenFiles;
    // Where EWOULDBLOCK has the same value as EAGAIN, as on Linux, a send or receive that would
    // block lands here too.
    case EAGAIN: return TSocketError::WouldBlock;
    // The usual result of a non-blocking connect that has started but not finished.
    case EINPROGRESS: return TSocketError::InProgress;
    case EALREADY: return TSocketError::AlreadyInProgress;
    case ENOTSOCK: return TSocketError::NotASocket;
    case EDESTADDRREQ: return TSocketError::DestinationRequired;
    case EMSGSIZE: return TSocketError::MessageTooLong;
    case EPROTOTYPE: return TSocketError::WrongProtocolType;
    case ENOPROTOOPT: return TSocketError::ProtocolOptionUnavailable;
    case EPROTONOSUPPORT: return TSocketError::ProtocolNotSupported;
    case ESOCKTNOSUPPORT: return TSocketError::SocketTypeNotSupported;
    case EOPNOTSUPP: return TSocketError::OperationNotSupported;
    case EPFNOSUPPORT: return TSocketError::ProtocolFamilyNotSupported;
    case EAFNOSUPPORT: return TSocketError::AddressFamilyNotSupported;
    case EADDRINUSE: return TSocketError::AddressInUse;
    case EADDRNOTAVAIL: return TSocketError::AddressNotAvailable;
    case ENETDOWN: return TSocketError::NetworkDown;
    case ENETUNREACH: return TSocketError::NetworkUnreachable;
    case ENETRESET: return TSocketError::NetworkReset;
    case ECONNABORTED: return TSocketError::ConnectionAborted;
    // A send into a connection the peer has already torn down.
    case EPIPE:
    case ECONNRESET: return TSocketError::ConnectionReset;
    case ENOBUFS:
    case ENOMEM: return TSocketError::NoBufferSpace;
    case EISCONN: return TSocketError::AlreadyConnected;
    case ENOTCONN: return TSocketError::NotConnected;
    case ESHUTDOWN: return TSocketError::ShutDown;
    case ETOOMANYREFS: return TSocketError::TooManyReferences;
    case ETIMEDOUT: return TSocketError::TimedOut;
    case ECONNREFUSED: return TSocketError::ConnectionRefused;
    case ELOOP: return TSocketError::SymbolicLinkLoop;
    case ENAMETOOLONG: return TSocketError::NameTooLong;
    case EHOSTDOWN: return TSocketError::HostDown;
    case EHOSTUNREACH: return TSocketError::HostUnreachable;
    case ENOTEMPTY: return TSocketError::NotEmpty;
    case EUSERS: return TSocketError::TooManyUsers;
    case EDQUOT: return TSocketError::QuotaExceeded;
    case ESTALE: return TSocketError::StaleHandle;
    case EREMOTE: return TSocketError::RemotePathTooDeep;
    // SocketErrorFromErrno relies on this None to keep the native value; the same default also
    // takes 0.
    default: return TSocketError::None;
  }
}

}  // namespace

// Traced: ECONNRESET gives ConnectionReset, 10054; ENOENT, which has no case, comes back as its
// own value; 0 falls to the default, gives None, and so returns 0 unchanged.
int32_t SocketErrorFromErrno(int Errno) {
  const TSocketError Error = Counterpart(Errno);
  return Error == TSocketError::None ? Errno : ErrorCodeOf(Error);
}

// Reads errno when called, so it must run right after the failing call, before anything else may
// change errno.
int32_t LastSocketError() { return SocketErrorFromErrno(errno); }

const char* SocketErrorText(int32_t Code) {
  // The enum's underlying type is int32_t, so this cast is defined for every Code, including
  // numbers the enum does not name.
  switch (static_cast<TSocketError>(Code)) {
    case TSocketError::Interrupted: return "Interrupted system call";
    case TSocketError::BadDescriptor: return "Bad file number";
    case TSocketError::AccessDenied: return "Permission denied";
    case TSocketError::BadAddress: return "Bad address";
    case TSocketError::InvalidArgument: return "Invalid argument";
    case TSocketError::TooManyOpenFiles: return "Too many open files";
    case TSocketError::WouldBlock: return "Operation would block";
    case TSocketError::InProgress: return "Operation now in progress";
    case TSocketError::AlreadyInProgress: return "Operation already in progress";
    case TSocketError::NotASocket: return "Socket operation on non-socket";
    case TSocketError::DestinationRequired: return "Destination address required";
    case TSocketError::MessageTooLong: return "Message too long";
    case TSocketError::WrongProtocolType: return "Protocol wrong type for socket";
    case TSocketError::ProtocolOptionUnavailable: return "Protocol not available";
    case TSocketError::ProtocolNotSupported: return "Protocol not supported";
    case TSocketError::SocketTypeNotSupported: return "Socket type not supported";
    case TSocketError::OperationNotSupported: return "Operation not supported on socket";
    case TSocketError::ProtocolFamilyNotSupported: return "Protocol family not supported";
    case TSocketError::AddressFamilyNotSupported: return "Address family not supported by protocol family";
    case TSocketError::AddressInUse: return "Address already in use";
    case TSocketError::AddressNotAvailable: return "Can't assign requested address";
    case TSocketError::NetworkDown: return "Network is down";
    case TSocketError::NetworkUnreachable: return "Network is unreachable";
    case TSocketError::NetworkReset: return "Network dropped connection on reset";
    case TSocketError::ConnectionAborted: return "Software caused connection abort";
    case TSocketError::ConnectionReset: return "Connection reset by peer";
    case TSocketError::NoBufferSpace: return "No buffer space available";
    case TSocketError::AlreadyConnected: return "Socket is already connected";
    case TSocketError::NotConnected: return "Socket is not connected";
    case TSocketError::ShutDown: return "Can't send after socket shutdown";
    case TSocketError::TooManyReferences: return "Too many references: can't splice";
    case TSocketError::TimedOut: return "Connection timed out";
    case TSocketError::ConnectionRefused: return "Connection refused";
    case TSocketError::SymbolicLinkLoop: return "Too many levels of symbolic links";
    case TSocketError::NameTooLong: return "File name too long";
    case TSocketError::HostDown: return "Host is down";
    case TSocketError::HostUnreachable: return "No route to host";
    case TSocketError::NotEmpty: return "Directory not empty";
    // Counterpart maps no errno to this entry or to those from SystemNotReady on, so
    // SocketErrorFromErrno never yields them; their texts answer only numbers passed in directly.
    case TSocketError::TooManyProcesses: return "Too many processes";
    case TSocketError::TooManyUsers: return "Too many users";
    case TSocketError::QuotaExceeded: return "Disk quota exceeded";
    case TSocketError::StaleHandle: return "Stale NFS file handle";
    case TSocketError::RemotePathTooDeep: return "Too many levels of remote in path";
    case TSocketError::SystemNotReady: return "Network sub-system is unusable";
    case TSocketError::VersionNotSupported: return "WinSock DLL cannot support this application";
    case TSocketError::NotInitialised: return "WinSock not initialized";
    case TSocketError::HostNotFound: return "Host not found";
    case TSocketError::TryAgain: return "Non-authoritative host not found";
    case TSocketError::NoRecovery: return "Non-recoverable error";
    case TSocketError::NoData: return "No Data";
    // Reached by any number without a case: SocketErrorText(0) and SocketErrorText(ENOENT) both
    // return this text.
    default: return "Not a WinSock error ?";
  }
}

}  // namespace quillan
