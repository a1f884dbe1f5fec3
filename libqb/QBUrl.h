// URL and text functions of the HTTP side: byte counts for log lines, the support reference
// of an error page, percent-encoding, the calling-domain test, the request line of the local
// API and the cutting of a query. Stateless; log lines go to the channel QB.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// A query's parameters: each name with its values in the order of the query.
using QBUrlParameterMap = std::map<std::string, std::vector<std::string>>;

// "1023B", "1.50KB", "1.00MB", "2.00GB": no space, two decimals above bytes.
std::string QBBytesToString(int64_t bytes);

// The "Reference #..." token of a content server's error page (its first 1024 bytes), with
// numeric character references decoded; "No Reference # found." when there is none.
std::string QBExtractReferenceNumber(const std::string& body);

// Keeps A-Z, a-z, 0-9, ".", "_" and "-"; every other byte becomes "%" and two lower-case
// hexadecimal digits.
std::string QBUrlEncode(const std::string& text);

// "%" and two hexadecimal digits give one byte (a non-digit counts as 0), "+" a space; a "%"
// with fewer than two bytes after it stays. The result may hold NUL bytes ("%00").
std::string QBUrlDecode(const std::string& text);

// Whether the calling page's URL belongs to one of the domains: the host equals a domain or
// ends with "." and the domain, ignoring case; "any" matches every host. An empty URL, an
// empty list and a URL without a host all pass.
bool QBUrlMatchesDomainList(const std::string& url, const std::vector<std::string>& domains);

// Takes "METHOD /path?query HTTP/1.x" apart; the query's names and values are decoded, the
// path is not. False for a line without "HTTP/1." or without its two spaces.
bool QBParseHTTPMethodLine(const std::string& line, QBUrlParameterMap& parameters, std::string& version,
                           std::string& method, std::string& path);

// The URL up to its first "?". Only for http and https URLs (anything else is fatal).
std::string QBStripQueryStr(const std::string& url);
