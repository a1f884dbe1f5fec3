/*
 * Keeps an ordered list of owned filter tokens and converts it from and to text. Parsing
 * upper-cases the text, splits it into parts and fields, resolves the names through the channel,
 * meta channel and severity lookups, and appends one token per valid part. Copies clone each
 * token, so no two lists share one. Expired tokens leave the list only when extractExpiredTokens
 * is called.
 */
#include "QBLogFilterTokens.h"

#include <cstdlib>

#include "QBCheck.h"
#include "QBLogAllChannelsFilterToken.h"
#include "QBLogCatalog.h"
#include "QBString.h"
#include "QBLogChannel.h"
#include "QBLogChannelFilterToken.h"
#include "QBLogMetaChannel.h"
#include "QBLogMetaChannelFilterToken.h"
#include "QBLogSeverity.h"
#include "QBTimeClock.h"

namespace {

std::string trimmed(std::string text) {
    QBTrim(text);
    return text;
}

// Pieces between separators, each trimmed, empty pieces dropped.
std::vector<std::string> splitTrimmed(const std::string& text, const char* separator) {
    std::vector<std::string> pieces;
    QBSplitList(text, separator, pieces, false, true);
    return pieces;
}

// strtoll in base 10: leading white space and a sign, then digits up to the first
// other character. False when no digit can be read.
bool readInt64(const std::string& text, int64_t* value) {
    // Trailing characters are ignored, so "12AB" reads as 12, and a number out of range is clamped
    // by strtoll to the nearest limit rather than refused.
    const char* begin = text.c_str();
    char* end = nullptr;
    long long number = std::strtoll(begin, &end, 10);
    if (end == begin) {
        return false;
    }
    *value = number;
    return true;
}

}  // namespace

QBLog::FilterTokens::FilterTokens() = default;

QBLog::FilterTokens::FilterTokens(FilterToken* token) {
    QBASSERT(QB_LOGGER, token != NULL);
    m_tokens.emplace_back(token);
}

QBLog::FilterTokens::FilterTokens(const FilterTokens& other) {
    m_tokens.reserve(other.m_tokens.size());
    // clone keeps each token's concrete class, which this list knows only through the base.
    for (const auto& token : other.m_tokens) {
        m_tokens.emplace_back(token->clone());
    }
}

QBLog::FilterTokens& QBLog::FilterTokens::operator=(const FilterTokens& other) {
    if (this != &other) {
        // The copy is complete before the swap, so an exception while cloning leaves this list as
        // it was; the old tokens go with copy.
        FilterTokens copy(other);
        m_tokens.swap(copy.m_tokens);
    }
    return *this;
}

QBLog::FilterTokens::~FilterTokens() = default;

void QBLog::FilterTokens::append(FilterToken* filterToken) {
    QBASSERT(QB_LOGGER, filterToken != NULL);
    m_tokens.emplace_back(filterToken);
}

std::string QBLog::FilterTokens::toString() const {
    std::string text;
    for (size_t i = 0; i < m_tokens.size(); ++i) {
        if (i > 0) {
            // parseString trims its parts, so it can split this text again despite the spaces.
            text += " ; ";
        }
        text += m_tokens[i]->toString();
    }
    return text;
}

void QBLog::FilterTokens::remove(const FilterTokens& tokens) {
    for (const auto& wanted : tokens.m_tokens) {
        for (auto it = m_tokens.begin(); it != m_tokens.end(); ++it) {
            if ((*it)->equals(*wanted)) {
                m_tokens.erase(it);
                // One wanted token removes at most one match: taking A from A, A, B leaves A, B.
                // Leaving the loop is also required because erase invalidates the iterator.
                break;
            }
        }
    }
}

bool QBLog::FilterTokens::hasExpiredTokens(int64_t nowSeconds) const {
    for (const auto& token : m_tokens) {
        if (token->hasExpired(nowSeconds)) {
            return true;
        }
    }
    return false;
}

// expired must be another list than this one, as appending to it would disturb the loop over
// m_tokens. Both lists keep the tokens' relative order.
void QBLog::FilterTokens::extractExpiredTokens(int64_t nowSeconds, FilterTokens& expired) {
    std::vector<std::unique_ptr<FilterToken>> kept;
    kept.reserve(m_tokens.size());
    for (auto& token : m_tokens) {
        if (token->hasExpired(nowSeconds)) {
            expired.m_tokens.push_back(std::move(token));
        } else {
            kept.push_back(std::move(token));
        }
    }
    // Until this swap m_tokens holds only emptied pointers; afterwards it holds the tokens that
    // stay.
    m_tokens.swap(kept);
}

bool QBLog::FilterTokens::equals(const FilterTokens& other) const {
    if (m_tokens.size() != other.m_tokens.size()) {
        return false;
    }
    // Order counts: the same tokens in another sequence make an unequal list.
    for (size_t i = 0; i < m_tokens.size(); ++i) {
        if (!m_tokens[i]->equals(*other.m_tokens[i])) {
            return false;
        }
    }
    return true;
}

// Adds to the tokens already in the list instead of replacing them, and tokens from good parts
// stay even when the result is false. Text without parts adds nothing and returns true.
bool QBLog::FilterTokens::parseString(const std::string& text) {
    // Read once, so that all parts are judged against the same moment.
    const int64_t nowSeconds = QBGetTimeUsec() / 1000000;
    bool allParsed = true;
    // The name lookups match exactly against names stored in upper case, so the text is
    // upper-cased before it is split.
    for (const std::string& part : splitTrimmed(QBToUpper(text), ";")) {
        std::vector<std::string> fields = splitTrimmed(part, ",");
        // Empty pieces are dropped before the count, so "*,,WARN" passes as the two fields "*" and
        // "WARN".
        if (fields.size() != 2 && fields.size() != 3) {
            QBLOG(QB_LOGGER, WARN, "Filter token '", part, "' has an incorrect format, skipping it.");
            allParsed = false;
            continue;
        }
        int64_t expiry = 0;
        if (fields.size() == 3) {
            if (!readInt64(fields[2], &expiry)) {
                QBLOG(QB_LOGGER, WARN, "Filter token '", part, "' has an incorrect format, skipping it.");
                allParsed = false;
                continue;
            }
            // An expiry written as 0 is refused here like any past time; a token that never
            // expires is written with two fields.
            if (expiry < nowSeconds) {
                QBLOG(QB_LOGGER, WARN, "Temporary filter token '", part,
                      "' had expired already, skipping it.");
                allParsed = false;
                continue;
            }
        }

        std::string channelName = fields[0];
        bool include = true;
        if (!channelName.empty() && channelName[0] == '+') {
            channelName.erase(0, 1);
        } else if (!channelName.empty() && channelName[0] == '-') {
            channelName.erase(0, 1);
            include = false;
        }

        std::string severityName = fields[1];
        // Stays in force when the name has no suffix: "WARN" means the same as "WARN+".
        FilterToken::SeverityMode mode = FilterToken::SEVERITY_AND_ABOVE;
        bool hasSuffix = false;
        if (!severityName.empty()) {
            switch (severityName.back()) {
                case '+':
                    mode = FilterToken::SEVERITY_AND_ABOVE;
                    hasSuffix = true;
                    break;
                case '-':
                    mode = FilterToken::SEVERITY_AND_BELOW;
                    hasSuffix = true;
                    break;
                case '=':
                    mode = FilterToken::SEVERITY_ONLY;
                    hasSuffix = true;
                    break;
                default:
                    break;
            }
            if (hasSuffix) {
                severityName.pop_back();
            }
        }

        // Space may follow the sign just removed: "- KEY_EVENTS" has become " KEY_EVENTS" by now.
        channelName = trimmed(channelName);
        const MetaChannel* metaChannel = nullptr;
        const Channel* channel = nullptr;
        // For "*" both pointers stay null, which FilterToken::create takes as every channel.
        if (channelName != "*") {
            metaChannel = MetaChannel::getByName(channelName);
            if (metaChannel == nullptr) {
                channel = Channel::getByName(channelName);
                if (channel == nullptr) {
                    QBLOG(QB_LOGGER, WARN, "Channel '", channelName,
                          "' is not a valid channel or meta channel name, skipping '", part, "'.");
                    allParsed = false;
                    continue;
                }
            }
        }

        // Likewise "WARN +" has lost its suffix and is now "WARN " with a space at the end.
        severityName = trimmed(severityName);
        const Severity* severity = nullptr;
        if (severityName == "*") {
            // "*" already covers every severity, so "*+", "*-" and "*=" are refused.
            if (hasSuffix) {
                QBLOG(QB_LOGGER, WARN, "Illegal filter string, part '", part,
                      "' contains illegal combination of '", '*', "' and postfix, skipping it.");
                allParsed = false;
                continue;
            }
        } else {
            severity = Severity::getByName(severityName);
            if (severity == nullptr) {
                QBLOG(QB_LOGGER, WARN, "Severity '", severityName,
                      "' is not a valid severity name, skipping '", part, "'.");
                allParsed = false;
                continue;
            }
        }

        // create knows only a channel or none; a meta channel passed that way would end up as a
        // token for every channel.
        if (metaChannel != nullptr) {
            append(new MetaChannelFilterToken(*metaChannel, severity, include, mode, expiry));
        } else {
            append(FilterToken::create(channel, severity, include, mode, expiry));
        }
    }
    return allParsed;
}

const QBLog::FilterTokens& QBLog::FilterTokens::defaultFilter() {
    // Built on the first call and never deleted, so the reference stays valid even while static
    // objects are destroyed at exit.
    static const FilterTokens* filter = [] {
        auto* tokens = new FilterTokens(FilterToken::create(nullptr, &Severity::byId(QBLogSeverityId::WARN),
                                                            true, FilterToken::SEVERITY_AND_ABOVE, 0));
        tokens->append(FilterToken::create(&Channel::byId(QBLogChannelId::KEY_EVENTS), nullptr, true,
                                           FilterToken::SEVERITY_AND_ABOVE, 0));
        return tokens;
    }();
    return *filter;
}

const QBLog::FilterTokens& QBLog::FilterTokens::everythingFilter() {
    static const FilterTokens* filter =
        new FilterTokens(FilterToken::create(nullptr, nullptr, true, FilterToken::SEVERITY_AND_ABOVE, 0));
    return *filter;
}
