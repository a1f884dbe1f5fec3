// Registry access as the logged-on user: reading values of the desktop user's hive (through
// CLIRegistryBecomeUserIfNeeded), deciding the proxy from the user's Internet settings, and
// deleting a value of the machine hive.
//
// Free functions without state; any thread may call them (the proxy manager's callers, the
// start-up's configuration fetch, the housekeeping thread). Impersonation is per thread and
// ends before each function returns. Every failure ends in "", 0 or false after its log line.
// Log lines go to the channel CLI_REGISTRY_MANAGER.
#pragma once

#include <cstdint>
#include <string>

// Where the user's Internet settings live, under the user's hive.
inline constexpr const char* CLI_INTERNET_SETTINGS_PATH =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
inline constexpr const char* CLI_INTERNET_CONNECTIONS_PATH =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";

// A value of the user's hive: a string's text up to its first NUL; of a number or binary
// value its bytes as they are stored (numbers little-endian). "" when the key or value is
// missing.
std::string CLIRegistryGet(const std::string& path, const std::string& name);

// A value of the user's hive read as a 32-bit number (its first at most 4 bytes, little-endian,
// whatever its type); 0 when it cannot be read or is longer than 4 bytes.
uint32_t CLIRegistryCalc(const std::string& path, const std::string& name);

// Whether the user's default connection detects proxy settings automatically: byte 8 of
// "DefaultConnectionSettings" (a value longer than 8 bytes) has bit 0x08.
bool CLIRegistryProxyAutoDetect();

// The proxy setting to use, first found wins: a manually entered PAC URL (http or https), a
// detected PAC URL when auto-detection is on, then, with ProxyEnable set, the manual proxy of
// ProxyServer ("$" + address for SOCKS) when it accepts a TCP connection. True exactly when
// a proxy was found; proxy is "" (direct) otherwise.
bool CLIRegistryGetProxy(std::string& proxy);

// Deletes a value under HKEY_LOCAL_MACHINE; a missing key is created (empty). True when the
// value was there and is gone.
bool CLIRegistryDelete(const std::string& path, const std::string& name);

// How many times (10 ms apart) the manual proxy's TCP connection is checked before it counts as
// unreachable: 1500 unless set. Tests shorten it; 0 or less puts the default back.
void CLIRegistrySetProxyCheckCount(int checks);
