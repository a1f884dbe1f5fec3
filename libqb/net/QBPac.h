// Proxy auto-configuration: which proxy a PAC script names for a URL. The script is fetched
// from its http or https URL with the library's own HTTP code and its FindProxyForURL is
// evaluated by libpacparser, whose engine is used by one thread at a time. A process-wide PAC
// session (the user agent "Ovrane Marrowgate Interface" and the SSL context of https script
// URLs) is opened by the first query, once even when first queries meet, and stays open until
// the library stop closes it. Log lines go to the channel QB_NET.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace QBNet {

// Appends at most one entry for the destination URL ("http://" or "https://" + "host:port"):
// the first proxy the script answers as "host:port" ("$host:port" for a SOCKS proxy), or
// "DIRECT". wanted 0 asks for nothing (true, nothing appended). False with the list unchanged
// on every failure: a script URL that is not http or https, an empty destination, a script
// that cannot be fetched ("ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT") or evaluated
// ("ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT"). Blocks while the script is fetched (bounded by the
// download timeout) and evaluated.
bool retrievePacUrlList(std::vector<std::string>& list, const std::string& destinationUrl,
                        const std::string& pacUrl, int wanted);

}  // namespace QBNet

// The first proxy of a proxy list text in connection-list form: everything up to a first "="
// dropped ("http=p:3128"), cut at the first blank or ";", a leading "http://" or "https://"
// removed and a leading "socks://" replaced by "$" (letter case ignored).
std::string QBNetPacShapeProxy(const std::string& proxyText);

// Turns a FindProxyForURL answer ("PROXY a:1; SOCKS b:2; DIRECT") into a proxy list text with
// its proxies in order ("a:1;socks://b:2"), up to the first DIRECT. direct is set when DIRECT
// comes before any proxy. Entries of kinds the connector cannot use (HTTPS, SOCKS5, ...) are
// skipped. False when the answer names nothing usable.
bool QBNetPacAnswerToProxyText(const std::string& answer, std::string& proxyText, bool& direct);

// Closes the PAC session when one is open (the library stop calls it). A query that is
// running keeps what it uses until it ends; the next query opens a new session.
void QBNetPacSessionClose();
bool QBNetPacSessionIsOpen();

// The time one script download may take in all (connect, send, receive, redirects), in
// microseconds; 30 seconds unless set.
void QBNetPacSetDownloadTimeout(int64_t microseconds);
