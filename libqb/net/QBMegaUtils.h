// Connectivity descriptors: how a peer can be reached.
//
//   descriptor = prefix "(" part [ ";" part ] ")"
//   part       = class ":" protocol ":" address        (address normally "a.b.c.d:port")
//
// The first part is the peer's local address, "lan:udp" for the UDP transport or "lan:qbp"
// for a TCP connection with the peer protocol. The optional second part is the NAT class
// that NAT-type detection found ("fullcone:udp" and the other texts of QBStun::UdpNatType)
// with the peer's public UDP address. A second part of "tcpfwn:udp" or "tcpfwy:udp" turns
// the descriptor into a TCP one. Descriptors are parsed on a lower-cased copy, so every
// output is in lower case.
#pragma once

#include <string>

// True when the text is a canonical dotted IPv4 address ("10.0.0.5": four decimal parts
// from 0 to 255, no leading zeros, no blanks), optionally followed by ":" and a decimal
// port below 65536. Without a port the port counts as 0. Logs a warning when it is not.
bool QBMegaUtilsIsValidIpPort(const std::string& text);

// Takes a descriptor apart. The outputs are cleared first; the descriptor may be one of
// them. A single-part descriptor leaves both second outputs empty, and so does the TCP
// rewrite ("tcpfwn:udp" / "tcpfwy:udp" as second class make the first class "lan:qbp").
// False when the text does not have the descriptor's shape; the outputs then hold what was
// taken apart before the failure.
bool QBMegaUtilsParseConnectivity(const std::string& descriptor, std::string& prefix, std::string& firstClass,
                                  std::string& firstAddress, std::string& secondClass,
                                  std::string& secondAddress);

// True when the descriptor parses, its first part is "lan:udp" or "lan:qbp" with a valid
// address, and it has either no second part or one of the known NAT classes with a valid
// address.
bool QBMegaUtilsIsValidConnectivity(const std::string& descriptor);

// True when the peer sits behind a firewall that lets no UDP in ("fw:udp"), and also when
// the descriptor cannot be parsed.
bool QBMegaUtilsIsFirewalled(const std::string& descriptor);
