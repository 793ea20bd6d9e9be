#pragma once
// What the network is told of a running bridge, as plain values: the
// services (name, type, port) and their TXT records, built from the ports
// that listen and the device behind the COM item. The announcer hands them
// to the DNS-SD daemon as they are.
//
// Each port is one `_iostream._tcp` service, the form home-automation hubs
// (openHAB) and gensio look for; the RFC 2217 port is also
// `_rfc2217._tcp`, as serial-over-network devices announce it. Services of
// one type need names of their own, so the RFC 2217 port carries the name
// as chosen and the others a suffix (" (raw)" only when an RFC 2217 port is
// announced too, " (TLS)" always).

#include <cstdint>
#include <string>
#include <vector>

#include "announce/usbdevice.h"

namespace quillan {

// The longest service name DNS-SD allows (one DNS label), in bytes.
inline constexpr size_t MaxServiceNameBytes = 63;

struct TServiceEntry {
  std::string Name;
  std::string Type;  // "_iostream._tcp"
  uint16_t Port = 0;
  std::vector<std::string> Txt;  // "key=value", in order

  bool operator==(const TServiceEntry&) const = default;
};

// What is announced: the name the services share and the ports that
// listen (0: not announced), with the device behind them.
struct TAnnouncement {
  std::string Name;
  uint16_t RawPort = 0;
  uint16_t Rfc2217Port = 0;
  uint16_t TlsPort = 0;
  TUsbDevice Device;
  // Where: every interface (-1) or one, both families (0) or one.
  int Interface = -1;
  int Family = 0;

  bool operator==(const TAnnouncement&) const = default;
};

std::vector<TServiceEntry> ServiceEntries(const TAnnouncement& What);

// The TXT records of one service whose stack is GensioStack
// ("telnet(rfc2217),tcp", "tcp", "ssl,tcp"): provider, stack, device type
// and, for a USB adapter, its attributes. IDs are given in their hex forms
// (four digits, two for the interface); an attribute missing or not in that
// form is left out, and every record is cut to the 255 bytes a TXT string
// holds.
std::vector<std::string> TxtRecords(const std::string& GensioStack, const TUsbDevice& Device);

// The name the services share: AnnounceName when it holds one (blanks at
// both ends dropped), "<Item> on <Host>" otherwise ("COM1 on studio-pc").
// A name longer than a DNS label is cut to it at a character's start; a
// name that is not UTF-8 cannot be announced and gives the default. Problem
// holds the sentence for standard error when AnnounceName was not taken as
// written; empty otherwise.
std::string ServiceName(const std::string& AnnounceName, const std::string& Item, const std::string& Host,
                        std::string& Problem);

// Text cut to at most Bytes bytes without splitting a UTF-8 character.
std::string CutUtf8(const std::string& Text, size_t Bytes);
// Text is well-formed UTF-8 (no overlong forms, no surrogates, nothing past
// U+10FFFF).
bool IsUtf8(const std::string& Text);

}  // namespace quillan
