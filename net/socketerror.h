#pragma once
// Socket error numbers as the program shows and compares them (AddressInUse
// "Address already in use", ConnectionReset "Connection reset by peer", ...):
// one numbering for the operator's log and the handlers' comparisons,
// translated from errno in this one place.

#include <cstdint>

namespace quillan {

// The numbers the program shows beside "Last:", in its log records and in the
// journal. An error code that travels through the program is an int32_t: a
// native error without a counterpart here keeps its own number.
enum class TSocketError : int32_t {
  None = 0,
  Interrupted = 10004,
  BadDescriptor = 10009,
  AccessDenied = 10013,
  BadAddress = 10014,
  InvalidArgument = 10022,
  TooManyOpenFiles = 10024,
  WouldBlock = 10035,
  InProgress = 10036,
  AlreadyInProgress = 10037,
  NotASocket = 10038,
  DestinationRequired = 10039,
  MessageTooLong = 10040,
  WrongProtocolType = 10041,
  ProtocolOptionUnavailable = 10042,
  ProtocolNotSupported = 10043,
  SocketTypeNotSupported = 10044,
  OperationNotSupported = 10045,
  ProtocolFamilyNotSupported = 10046,
  AddressFamilyNotSupported = 10047,
  AddressInUse = 10048,
  AddressNotAvailable = 10049,
  NetworkDown = 10050,
  NetworkUnreachable = 10051,
  NetworkReset = 10052,
  ConnectionAborted = 10053,
  ConnectionReset = 10054,
  NoBufferSpace = 10055,
  AlreadyConnected = 10056,
  NotConnected = 10057,
  ShutDown = 10058,
  TooManyReferences = 10059,
  TimedOut = 10060,
  ConnectionRefused = 10061,
  SymbolicLinkLoop = 10062,
  NameTooLong = 10063,
  HostDown = 10064,
  HostUnreachable = 10065,
  NotEmpty = 10066,
  TooManyProcesses = 10067,
  TooManyUsers = 10068,
  QuotaExceeded = 10069,
  StaleHandle = 10070,
  RemotePathTooDeep = 10071,
  SystemNotReady = 10091,
  VersionNotSupported = 10092,
  NotInitialised = 10093,
  HostNotFound = 11001,
  TryAgain = 11002,
  NoRecovery = 11003,
  NoData = 11004,
};

// The number an error code carries.
constexpr int32_t ErrorCodeOf(TSocketError Error) { return static_cast<int32_t>(Error); }
// An error code compared with a named error: `ErrorCode == TSocketError::AddressInUse`.
constexpr bool operator==(int32_t Code, TSocketError Error) { return Code == ErrorCodeOf(Error); }

// The program's socket error number for a native errno value. A native error that has
// no counterpart keeps its own number (and is then shown as "Not a WinSock
// error ?"); 0 stays 0.
int32_t SocketErrorFromErrno(int Errno);

// The text shown for a socket error number; "Not a WinSock error ?" for any
// number outside the table. The texts are the program's own, byte for byte.
const char* SocketErrorText(int32_t Code);

// SocketErrorFromErrno(errno), for the call that has just failed.
int32_t LastSocketError();

}  // namespace quillan
