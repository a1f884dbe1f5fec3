// Connectivity descriptors as peers send them.
#include <cstddef>
#include <cstdint>
#include <string>

#include "QBFuzzSupport.h"
#include "QBMegaUtils.h"
#include "QBString.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    QBFuzz::setUp();
    const std::string descriptor = QBFuzz::text(data, size);

    std::string prefix, firstClass, firstAddress, secondClass, secondAddress;
    const bool parsed = QBMegaUtilsParseConnectivity(descriptor, prefix, firstClass, firstAddress,
                                                     secondClass, secondAddress);
    // These two checks run whether or not the parse succeeded, so a refused descriptor must also
    // leave its outputs in lower case and no longer than the input. Strings left empty pass both.
    for (const std::string* out : {&prefix, &firstClass, &firstAddress, &secondClass, &secondAddress}) {
        QBFuzz::check(QBToLower(*out) == *out, "output not in lower case", descriptor);
        QBFuzz::check(out->size() <= descriptor.size(), "output longer than the descriptor", descriptor);
    }
    if (parsed) {
        QBFuzz::check(firstClass.find(':') != std::string::npos, "first class without its protocol",
                      descriptor);
    }

    // The descriptor may be one of the outputs.
    std::string aliased = descriptor;
    std::string p2, c1, a1, c2, a2;
    // Here the input and the prefix output are one string, so a parser that stored the prefix
    // before it had finished reading the descriptor would give other pieces. The call stands first
    // in the && chain because the comparisons read what it wrote.
    QBFuzz::check(QBMegaUtilsParseConnectivity(aliased, aliased, c1, a1, c2, a2) == parsed &&
                      aliased == prefix && c1 == firstClass && a1 == firstAddress && c2 == secondClass &&
                      a2 == secondAddress,
                  "aliased output parses differently", descriptor);

    const bool valid = QBMegaUtilsIsValidConnectivity(descriptor);
    const bool firewalled = QBMegaUtilsIsFirewalled(descriptor);
    // This holds in one direction only: a valid descriptor must parse, but one that parses may
    // still be invalid. The next check works alike: an unparsed descriptor must count as
    // firewalled, a parsed one may be either.
    QBFuzz::check(!valid || parsed, "valid but not parsed", descriptor);
    QBFuzz::check(parsed || firewalled, "unparsed descriptor not taken as firewalled", descriptor);
    (void)QBMegaUtilsIsValidIpPort(descriptor);
    (void)QBMegaUtilsIsValidIpPort(firstAddress);
    return 0;
}
