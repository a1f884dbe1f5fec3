// Log filter strings as the configuration server sends them: every part gives a token or a
// warning, and the tokens' own text parses back to equal tokens.
#include <cstddef>
#include <cstdint>
#include <string>

#include "QBFuzzSupport.h"
#include "QBLogChannelConfig.h"
#include "QBLogFilterToken.h"
#include "QBLogFilterTokens.h"
#include "QBTimeClock.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    QBFuzz::setUp();
    const std::string text = QBFuzz::text(data, size);

    QBLog::FilterTokens tokens;
    (void)tokens.parseString(text);
    const std::string written = tokens.toString();
    // A token that expires while the text is parsed again would be dropped; leave those out.
    const int64_t soon = QBGetTimeUsec() / 1000000 + 60;
    bool expiresSoon = false;
    for (size_t i = 0; i < tokens.size(); ++i) {
        const int64_t expiry = tokens.at(i).getExpiry();
        expiresSoon = expiresSoon || (expiry != 0 && expiry < soon);
    }
    if (!expiresSoon) {
        QBLog::FilterTokens again;
        QBFuzz::check(again.parseString(written) || tokens.empty(), "written filter rejected", written);
        QBFuzz::check(again.equals(tokens), "written filter parses to other tokens", written);
    }

    // A configuration of its own, not the process-wide filter.
    QBLog::ChannelConfig config;
    (void)config.setFilterFromString(text);
    (void)config.getFilterString();
    config.removeFilterTokens(tokens);
    config.addFilterTokens(tokens);
    config.purgeExpiredTokens();
    return 0;
}
