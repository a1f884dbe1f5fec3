// An ordered list of filter tokens that it owns: the active log filter, the
// predefined filters, and the result of parsing a filter string.
//
// Filter string grammar: parts separated by ";", each "channel,severity[,expiry]":
//   channel   "*" (every channel), a meta channel or a channel name, optionally led by
//             "+" (include, the default) or "-" (exclude);
//   severity  "*" (every severity) or a severity name, optionally followed by "+" (and
//             above, the default), "-" (and below) or "=" (alone);
//   expiry    seconds since 1970 UTC after which the token is removed.
// Names are matched without regard to case.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "QBLog.h"

class QBLog::FilterTokens {
public:
    FilterTokens();
    // Takes ownership of the token, which must not be null.
    explicit FilterTokens(FilterToken* token);
    FilterTokens(const FilterTokens& other);
    FilterTokens& operator=(const FilterTokens& other);
    ~FilterTokens();

    // Takes ownership and adds at the end; the token must not be null.
    void append(FilterToken* filterToken);
    // The texts of the tokens joined by " ; "; empty for an empty list.
    std::string toString() const;
    // Appends one token per well-formed part of text; true only when every part gave
    // a token. Malformed parts are skipped with a warning on QB_LOGGER.
    bool parseString(const std::string& text);
    // For each token of tokens in order, removes the first token of this list equal to it.
    void remove(const FilterTokens& tokens);
    // Whether some token has expired at nowSeconds.
    bool hasExpiredTokens(int64_t nowSeconds) const;
    // Moves every token that has expired at nowSeconds to the end of expired, in order.
    void extractExpiredTokens(int64_t nowSeconds, FilterTokens& expired);

    size_t size() const { return m_tokens.size(); }
    bool empty() const { return m_tokens.empty(); }
    const FilterToken& at(size_t index) const { return *m_tokens.at(index); }
    // Same length and pairwise equal tokens.
    bool equals(const FilterTokens& other) const;

    // '*,WARN+ ; KEY_EVENTS,*'
    static const FilterTokens& defaultFilter();
    // '*,*'
    static const FilterTokens& everythingFilter();

private:
    std::vector<std::unique_ptr<FilterToken>> m_tokens;
};
