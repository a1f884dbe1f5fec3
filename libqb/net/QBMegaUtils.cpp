/*
 * Takes connectivity descriptors apart and judges them. QBMegaUtilsParseConnectivity does all the
 * splitting and lower-casing; the validity and firewall checks both start from its outputs and
 * compare the classes with the fixed lists below. The parser looks at shape alone, so classes and
 * addresses are checked only by QBMegaUtilsIsValidConnectivity. No state is kept between calls.
 */
#include "QBMegaUtils.h"

#include <string_view>

#include "QBEscape.h"
#include "QBLog.h"
#include "QBNetAddress.h"
#include "QBString.h"

namespace {

// Entries in these lists must be lower case, since they are compared exactly with text the parser
// has lower-cased.
constexpr std::string_view kTcpRewriteClasses[] = {"tcpfwn:udp", "tcpfwy:udp"};
constexpr std::string_view kFirstClasses[] = {"lan:udp", "lan:qbp"};
constexpr std::string_view kNatClasses[] = {"fullstatic:udp", "rstrstatic:udp", "rstrstat:udp",
                                            "fullcone:udp",   "rstrcone:udp",   "symmetric:udp",
                                            "fw:udp",         "unknown:udp"};

// The array size is deduced, so a list can grow without a count being changed anywhere.
template <size_t N>
bool isOneOf(const std::string& text, const std::string_view (&set)[N]) {
    for (std::string_view item : set) {
        if (text == item) {
            return true;
        }
    }
    return false;
}

}  // namespace

bool QBMegaUtilsIsValidIpPort(const std::string& text) {
    std::string host;
    int port = 0;
    QBSplitHost(text, host, port);  // an invalid port empties the host
    // The result of QBSplitHost can be ignored: the host it empties on failure never equals a
    // dotted address, so it is refused here.
    if (!QBIsValidIp(host)) {
        QBLOG(QB_MEGA_UTILS, WARN, "Invalid IP '", QBEscapeString(host, "\r\n\t"), "'");
        return false;
    }
    return QBInRange(0, port, 65535);
}

bool QBMegaUtilsParseConnectivity(const std::string& descriptor, std::string& prefix, std::string& firstClass,
                                  std::string& firstAddress, std::string& secondClass,
                                  std::string& secondAddress) {
    const std::string text = QBToLower(descriptor);  // before the outputs are cleared: they may alias it
    prefix.clear();
    firstClass.clear();
    firstAddress.clear();
    secondClass.clear();
    secondAddress.clear();

    const size_t open = text.find('(');
    if (open == std::string::npos) {
        return false;
    }
    prefix = text.substr(0, open);

    // Two colons are skipped because the class itself contains one. "p(lan:udp:a:1;fw:udp:b:2)"
    // gives the prefix "p", then "lan:udp" with "a:1" and "fw:udp" with "b:2"; the colon before a
    // port stays in the address.
    const size_t classColon = text.find(':', open + 1);
    if (classColon == std::string::npos) {
        return false;
    }
    const size_t addressColon = text.find(':', classColon + 1);
    if (addressColon == std::string::npos) {
        return false;
    }
    // A semicolon ends the first part when there is a second one; otherwise the closing
    // parenthesis does.
    size_t partEnd = text.find(';', addressColon + 1);
    const bool singlePart = partEnd == std::string::npos;
    if (singlePart) {
        partEnd = text.find(')', addressColon + 1);
        if (partEnd == std::string::npos) {
            return false;
        }
    }
    firstClass = text.substr(open + 1, addressColon - open - 1);
    firstAddress = text.substr(addressColon + 1, partEnd - addressColon - 1);
    if (singlePart) {
        return true;
    }

    const size_t secondClassColon = text.find(':', partEnd + 1);
    if (secondClassColon == std::string::npos) {
        return false;
    }
    const size_t secondAddressColon = text.find(':', secondClassColon + 1);
    if (secondAddressColon == std::string::npos) {
        return false;
    }
    const size_t close = text.find(')', secondAddressColon + 1);
    if (close == std::string::npos) {
        return false;
    }
    secondClass = text.substr(partEnd + 1, secondAddressColon - partEnd - 1);
    secondAddress = text.substr(secondAddressColon + 1, close - secondAddressColon - 1);
    // The first address is kept, so after the rewrite the result looks just like a single-part
    // "lan:qbp" descriptor to callers.
    if (isOneOf(secondClass, kTcpRewriteClasses)) {
        firstClass = "lan:qbp";
        secondClass.clear();
        secondAddress.clear();
    }
    return true;
}

bool QBMegaUtilsIsValidConnectivity(const std::string& descriptor) {
    std::string prefix, firstClass, firstAddress, secondClass, secondAddress;
    if (!QBMegaUtilsParseConnectivity(descriptor, prefix, firstClass, firstAddress, secondClass,
                                      secondAddress)) {
        return false;
    }
    if (!isOneOf(firstClass, kFirstClasses) || !QBMegaUtilsIsValidIpPort(firstAddress)) {
        return false;
    }
    // Both are empty only for a single part or after the TCP rewrite. A second part that was
    // parsed has at least the colon inside its class text, so it cannot pass as absent.
    if (secondClass.empty() && secondAddress.empty()) {
        return true;
    }
    return isOneOf(secondClass, kNatClasses) && QBMegaUtilsIsValidIpPort(secondAddress);
}

bool QBMegaUtilsIsFirewalled(const std::string& descriptor) {
    std::string prefix, firstClass, firstAddress, secondClass, secondAddress;
    if (!QBMegaUtilsParseConnectivity(descriptor, prefix, firstClass, firstAddress, secondClass,
                                      secondAddress)) {
        return true;
    }
    // Addresses are not checked here. A single-part or rewritten descriptor has an empty second
    // class and so counts as not firewalled.
    return secondClass == "fw:udp";
}
