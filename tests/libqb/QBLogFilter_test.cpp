/*
 * Exercises the log filter from its text form down to the log statement. A filter is a list of
 * tokens, and a channel configuration turns that list into a matrix of channels by severities,
 * which row() reads back as four letters. Most tests change a local QBLog::ChannelConfig, yet the
 * messages about that work pass through the process-wide filter, so the fixture opens QB_LOGGER
 * there and collects the lines in m_capture. The clock is fixed because tokens may carry an expiry
 * time. The last two fixture tests use the process filter itself, and the death tests run without
 * the fixture.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "QBLogAllChannelsFilterToken.h"
#include "QBLogCapture.h"
#include "QBLogChannel.h"
#include "QBLogChannelConfig.h"
#include "QBLogChannelFilterToken.h"
#include "QBLogMetaChannel.h"
#include "QBLogMetaChannelFilterToken.h"
#include "QBLogSeverity.h"
#include "QBTimeTestClock.h"

namespace {

using C = QBLogChannelId;
using S = QBLogSeverityId;
using Token = QBLog::FilterToken;

constexpr int64_t kNow = 1767225600;  // seconds; the test clock's time

// "TIWE" with "-" for each disabled severity, e.g. "-IWE".
std::string row(const QBLog::ChannelConfig& config, C channel) {
    // A letter's position is the numeric severity id, TRACE 0 to ERROR 3, so the cast below relies
    // on that order.
    const char letters[] = "TIWE";
    std::string text;
    for (unsigned s = 0; s < 4; ++s) {
        text += config.isChannelLogging(channel, static_cast<S>(s)) ? letters[s] : '-';
    }
    return text;
}

// Every test runs at a fixed time with QB_LOGGER fully enabled in the process filter,
// so the filter's own messages reach the capture.
class QBLogFilterTest : public testing::Test {
protected:
    // The clock takes microseconds, while kNow and the expiry times in filter tokens are in
    // seconds.
    QBLogFilterTest() : m_clock(kNow * 1000000) {
        QBLog::channelConfig().setFilterFromString("*,WARN+ ; KEY_EVENTS,* ; QB_LOGGER,*");
        // Drops whatever setting the filter has logged, so each test starts from an empty capture.
        m_capture.clear();
    }
    // An empty string brings back the default filter, so the next test does not inherit this one.
    // The body runs before the members are destroyed, so the clock and the capture are still in
    // place.
    ~QBLogFilterTest() override { QBLog::channelConfig().setFilterFromString(""); }

    // Declared first, so time is already fixed when the capture is built and stays fixed until the
    // capture is gone.
    QBTimeTestClock m_clock;
    QBLogCapture m_capture;
};

TEST_F(QBLogFilterTest, ChannelsSeveritiesAndMetaChannels) {
    const auto& channels = QBLog::Channel::all();
    ASSERT_EQ(channels.size(), 108u);
    ASSERT_EQ(QBLogChannelCount, 108u);
    // The list index, the channel's own id and the enum value must agree; a channel listed out of
    // order shows up here.
    for (unsigned id = 0; id < channels.size(); ++id) {
        EXPECT_EQ(channels[id]->getId(), id);
        EXPECT_EQ(channels[id]->toString(), QBLog::channelName(static_cast<C>(id)));
    }
    EXPECT_EQ(QBLog::Channel::byId(C::QB_REGISTRY).toString(), "QB_REGISTRY");
    EXPECT_EQ(QBLog::Channel::byId(C::QB_REGISTRY).getId(), 107);
    EXPECT_EQ(QBLog::Channel::getByName("QB_NET"), &QBLog::Channel::byId(C::QB_NET));
    EXPECT_EQ(QBLog::Channel::getByName("qb_net"), nullptr);  // lookups are exact

    // The row index is the expected id. The abbreviations have four characters each, a length the
    // Severity constructor insists on.
    const char* severities[][2] = {{"TRACE", "trce"}, {"INFO", "info"}, {"WARN", "warn"}, {"ERROR", "eror"}};
    ASSERT_EQ(QBLog::Severity::all().size(), 4u);
    for (unsigned id = 0; id < 4; ++id) {
        const QBLog::Severity* severity = QBLog::Severity::getByName(severities[id][0]);
        ASSERT_NE(severity, nullptr);
        EXPECT_EQ(severity->getId(), id);
        EXPECT_EQ(severity->getAbbreviation(), severities[id][1]);
        EXPECT_EQ(severity, &QBLog::Severity::byId(static_cast<S>(id)));
    }

    ASSERT_EQ(QBLog::MetaChannel::all().size(), 11u);
    const QBLog::MetaChannel* both = QBLog::MetaChannel::getByName("CLI_DOWNLOAD_AND_SCHEDULERS");
    ASSERT_NE(both, nullptr);
    const auto& members = both->getMembers();
    ASSERT_EQ(members.size(), 18u);
    EXPECT_EQ(members.front()->channelId(), C::CLI_DOWNLOAD_MANAGER);
    // The order of the members counts too: index 13 is the fourteenth entry, and the four from 14
    // to 17 end with CLI_SCHEDULER.
    EXPECT_EQ(members[13]->channelId(), C::QB_PROXY_CONNECTOR);
    EXPECT_EQ(members[14]->channelId(), C::CLI_SCHEDULER_CONTIGUTRON);
    EXPECT_EQ(members.back()->channelId(), C::CLI_SCHEDULER);
}

TEST_F(QBLogFilterTest, FilterStringsSetTheMatrix) {
    struct Case {
        std::string filter;
        bool result;
        // Only the channels listed here are checked; an empty list checks none.
        std::vector<std::pair<C, const char*>> rows;
        // An empty text marks the case whose result contains a computed time; the loop then builds
        // the expected text itself.
        const char* filterText;  // the active filter afterwards
        const char* warning;     // a warning that must have been logged, or ""
    };
    // A fresh configuration starts with this filter, so the refused strings, those with result
    // false, must leave it in place.
    const char* kDefault = "*,WARN+ ; KEY_EVENTS,*";
    // Ten seconds ahead of the fixed clock, so this expiry is accepted. In the table, 0 and
    // "12abc" count as past times, while "abc", which has no leading digit, is a format error.
    const std::string future = std::to_string(kNow + 10);
    // The string replaces the whole filter, which is why KEY_EVENTS is dark after
    // "cli_brain,info". Tokens apply from left to right: in "*,* ; -QB_NET,INFO-" the first gives
    // QB_NET "TIWE" and the second takes INFO and below away, leaving "--WE". One usable token is
    // enough for success: "CLI_BRAIN,INFO,1,2 ; QB_NET,TRACE" returns true with QB_NET alone. An
    // empty expiry after a trailing comma counts as none. The text comes back in upper case with
    // the postfix written out.
    const Case cases[] = {
        {"cli_brain,info",
         true,
         {{C::CLI_BRAIN, "-IWE"}, {C::QB_NET, "----"}, {C::KEY_EVENTS, "----"}},
         "CLI_BRAIN,INFO+",
         ""},
        {"Cli_Brain,Warn", true, {{C::CLI_BRAIN, "--WE"}}, "CLI_BRAIN,WARN+", ""},
        {"CLI_BRAIN,INFO-", true, {{C::CLI_BRAIN, "TI--"}}, "CLI_BRAIN,INFO-", ""},
        {"CLI_BRAIN,INFO=", true, {{C::CLI_BRAIN, "-I--"}}, "CLI_BRAIN,INFO=", ""},
        {" +CLI_BRAIN , ERROR ", true, {{C::CLI_BRAIN, "---E"}}, "CLI_BRAIN,ERROR+", ""},
        {"*,*", true, {{C::QB_NET, "TIWE"}, {C::QB_REGISTRY, "TIWE"}, {C::CONSOLE, "TIWE"}}, "*,*", ""},
        {"*,* ; -*,*", true, {{C::QB_NET, "----"}, {C::KEY_EVENTS, "----"}}, "*,* ; -*,*", ""},
        {"*,* ; -QB_NET,INFO-", true, {{C::QB_NET, "--WE"}, {C::QB_FILE, "TIWE"}}, "*,* ; -QB_NET,INFO-", ""},
        {"*,*+",
         false,
         {{C::QB_NET, "--WE"}, {C::KEY_EVENTS, "TIWE"}},
         kDefault,
         "Illegal filter string, part '*,*+' contains illegal combination of '*' and postfix, skipping it."},
        {"CLI_DOWNLOAD,INFO",
         true,
         {{C::CLI_DOWNLOAD_MANAGER, "-IWE"}, {C::QB_PROXY_CONNECTOR, "-IWE"}, {C::CLI_SCHEDULER, "----"}},
         "CLI_DOWNLOAD,INFO+",
         ""},
        {"CLI_DOWNLOAD,INFO ; -QB_PROXY_CONNECTOR,*",
         true,
         {{C::CLI_DOWNLOAD_MANAGER, "-IWE"}, {C::QB_PROXY_CONNECTOR, "----"}},
         "CLI_DOWNLOAD,INFO+ ; -QB_PROXY_CONNECTOR,*",
         ""},
        {"qb_net_meta,trace",
         true,
         {{C::QB_NET, "TIWE"}, {C::QB_NET_SSL, "TIWE"}, {C::QB_DATA, "----"}},
         "QB_NET_META,TRACE+",
         ""},
        {" ; ;  ",
         false,
         {{C::QB_NET, "--WE"}},
         kDefault,
         "Could not change filter string to [ ; ;  ]: could not parse any token!"},
        {"",
         true,
         {{C::QB_NET, "--WE"}, {C::KEY_EVENTS, "TIWE"}},
         kDefault,
         "Attempt to set filter string to an empty string, setting default filter."},
        {"CLI_BRAIN",
         false,
         {{C::QB_NET, "--WE"}},
         kDefault,
         "Filter token 'CLI_BRAIN' has an incorrect format, skipping it."},
        {"CLI_BRAIN,INFO,1,2 ; QB_NET,TRACE",
         true,
         {{C::QB_NET, "TIWE"}, {C::CLI_BRAIN, "----"}},
         "QB_NET,TRACE+",
         "Changing log filter to [CLI_BRAIN,INFO,1,2 ; QB_NET,TRACE]: not all tokens were parsed "
         "successfully."},
        {"CLI_BRAIN,INFO,", true, {{C::CLI_BRAIN, "-IWE"}}, "CLI_BRAIN,INFO+", ""},
        {"CLI_BRAIN,INFO,abc",
         false,
         {{C::CLI_BRAIN, "--WE"}},
         kDefault,
         "Filter token 'CLI_BRAIN,INFO,ABC' has an incorrect format"},
        {"CLI_BRAIN,INFO,0",
         false,
         {{C::CLI_BRAIN, "--WE"}},
         kDefault,
         "Temporary filter token 'CLI_BRAIN,INFO,0' had expired already, skipping it."},
        {"CLI_BRAIN,INFO,12abc", false, {{C::CLI_BRAIN, "--WE"}}, kDefault, "had expired already"},
        {"CLI_BRAIN,INFO," + future, true, {{C::CLI_BRAIN, "-IWE"}}, "", ""},
        {"NO_SUCH,INFO",
         false,
         {},
         kDefault,
         "Channel 'NO_SUCH' is not a valid channel or meta channel name, skipping 'NO_SUCH,INFO'."},
        {"CLI_BRAIN,LOUD",
         false,
         {},
         kDefault,
         "Severity 'LOUD' is not a valid severity name, skipping 'CLI_BRAIN,LOUD'."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.filter);
        QBLog::ChannelConfig config;
        // Without this, a warning from the previous case could satisfy the check below.
        m_capture.clear();
        EXPECT_EQ(config.setFilterFromString(c.filter), c.result);
        for (const auto& [channel, expected] : c.rows) {
            EXPECT_EQ(row(config, channel), expected) << QBLog::channelName(channel);
        }
        std::string filterText = *c.filterText ? c.filterText : "CLI_BRAIN,INFO+," + future;
        EXPECT_EQ(config.getFilterString(), filterText);
        // An empty warning only skips this check; it does not demand a silent run.
        if (*c.warning) {
            EXPECT_TRUE(m_capture.contains(c.warning));
        }
        // Each warning must carry a QBLog:: method name, so that a reader of the log can find the
        // code that raised it.
        for (const auto& line : m_capture.lines()) {
            if (line.severity == S::WARN) {
                EXPECT_NE(line.text.find("QBLog::"), std::string::npos) << line.text;
            }
        }
    }
}

TEST_F(QBLogFilterTest, ParserWarningsNameTheParser) {
    QBLog::FilterTokens tokens;
    // A token without a comma fails on its format, and the parser on its own logs that exactly
    // once.
    EXPECT_FALSE(tokens.parseString("bogus"));
    ASSERT_EQ(m_capture.lines().size(), 1u);
    // The colon before and the bracket after pin the full method name, which sits between the file
    // name and the line number.
    EXPECT_NE(m_capture.lines()[0].text.find(":QBLog::FilterTokens::parseString("), std::string::npos);
    EXPECT_EQ(m_capture.lines()[0].channel, C::QB_LOGGER);
}

// The parser refuses an expiry that lies before the current time, but a purge removes a token as
// soon as its expiry is reached. An expiry equal to now therefore passes the first step and falls
// in the second.
TEST_F(QBLogFilterTest, ExpiringTokensArePurgedOnTime) {
    QBLog::ChannelConfig config;
    const std::string later = std::to_string(kNow + 5);
    const std::string now = std::to_string(kNow);
    // One token runs out at once and the other five seconds later, so the first purge has one to
    // remove and one to keep.
    ASSERT_TRUE(config.setFilterFromString("QB_NET,TRACE," + later + " ; CLI_BRAIN,INFO," + now));
    EXPECT_EQ(row(config, C::CLI_BRAIN), "-IWE");  // expiry equal to now is accepted...

    m_capture.clear();
    config.purgeExpiredTokens();  // ...and removed by the next purge
    EXPECT_EQ(row(config, C::CLI_BRAIN), "----");
    EXPECT_EQ(row(config, C::QB_NET), "TIWE");
    EXPECT_TRUE(m_capture.contains("Expired log filter token [CLI_BRAIN,INFO+," + now + "] removed."));
    EXPECT_TRUE(m_capture.contains("Log filter set to [QB_NET,TRACE+," + later + "]."));

    // At kNow + 4 the token for kNow + 5 must survive; one more second reaches its expiry exactly
    // and removes it.
    m_clock.advanceSeconds(4);
    config.purgeExpiredTokens();
    EXPECT_EQ(row(config, C::QB_NET), "TIWE");
    m_clock.advanceSeconds(1);
    config.purgeExpiredTokens();
    // The last token gone: the default filter, not an empty one.
    EXPECT_EQ(config.getFilterString(), "*,WARN+ ; KEY_EVENTS,*");
    EXPECT_EQ(row(config, C::QB_NET), "--WE");
    EXPECT_EQ(row(config, C::KEY_EVENTS), "TIWE");
}

TEST_F(QBLogFilterTest, AddAndRemoveTokens) {
    QBLog::ChannelConfig config;
    // The configuration is handed a raw pointer that the test never deletes, unlike the created
    // tokens further down, which sit in a unique_ptr. The final 0 means no expiry, so the printed
    // token has no third field, whereas a 0 written in a filter string is refused as expired.
    config.addFilterToken(Token::create(&QBLog::Channel::byId(C::QB_SYSTEM_MONITOR),
                                        &QBLog::Severity::byId(S::INFO), true, Token::SEVERITY_AND_ABOVE, 0));
    EXPECT_EQ(row(config, C::QB_SYSTEM_MONITOR), "-IWE");
    // The new token goes to the end and the default tokens stay in front of it.
    EXPECT_EQ(config.getFilterString(), "*,WARN+ ; KEY_EVENTS,* ; QB_SYSTEM_MONITOR,INFO+");

    // The everything list for a moment, then back.
    config.addFilterTokens(QBLog::FilterTokens::everythingFilter());
    EXPECT_EQ(row(config, C::QB_NET), "TIWE");
    // Removal has to work the matrix out again from the tokens that remain. Merely switching off
    // what "*,*" covers would leave QB_NET at "----" instead of "--WE".
    config.removeFilterTokens(QBLog::FilterTokens::everythingFilter());
    EXPECT_EQ(row(config, C::QB_NET), "--WE");
    EXPECT_EQ(row(config, C::QB_SYSTEM_MONITOR), "-IWE");

    // Of two equal tokens one removal takes only the first.
    ASSERT_TRUE(config.setFilterFromString("CLI_BRAIN,INFO ; QB_NET,ERROR ; CLI_BRAIN,INFO"));
    QBLog::FilterTokens one;
    // Lower case and an explicit "+" differ from the filter's spelling, but the parsed tokens are
    // equal.
    ASSERT_TRUE(one.parseString("cli_brain,info+"));
    config.removeFilterTokens(one);
    // The order shows which of the two went: removing the last one would have left CLI_BRAIN in
    // front.
    EXPECT_EQ(config.getFilterString(), "QB_NET,ERROR+ ; CLI_BRAIN,INFO+");
    // Removing everything leaves the default filter.
    QBLog::FilterTokens rest;
    // QB_DATA,INFO is not in the filter; a token without a match is passed over and the others are
    // still removed.
    ASSERT_TRUE(rest.parseString("QB_NET,ERROR ; CLI_BRAIN,INFO ; QB_DATA,INFO"));
    config.removeFilterTokens(rest);
    EXPECT_EQ(config.getFilterString(), "*,WARN+ ; KEY_EVENTS,*");
}

TEST_F(QBLogFilterTest, TokenTextsAndEquality) {
    const auto& defaults = QBLog::FilterTokens::defaultFilter();
    EXPECT_EQ(defaults.toString(), "*,WARN+ ; KEY_EVENTS,*");
    // Text and tokens convert both ways: parsing the printed default filter gives an equal list.
    QBLog::FilterTokens parsed;
    ASSERT_TRUE(parsed.parseString(defaults.toString()));
    EXPECT_TRUE(parsed.equals(defaults));
    EXPECT_EQ(QBLog::FilterTokens::everythingFilter().toString(), "*,*");

    const QBLog::Channel& brain = QBLog::Channel::byId(C::CLI_BRAIN);
    const QBLog::Severity& info = QBLog::Severity::byId(S::INFO);
    // The caller owns what create() and clone() return, hence the unique_ptr around each.
    std::unique_ptr<Token> excluded(Token::create(&brain, &info, false, Token::SEVERITY_ONLY, 0));
    EXPECT_EQ(excluded->toString(), "-CLI_BRAIN,INFO=");
    std::unique_ptr<Token> clone(excluded->clone());
    EXPECT_TRUE(clone->equals(*excluded));

    // A severity-less token always holds mode 1.
    std::unique_ptr<Token> any(Token::create(&brain, nullptr, true, Token::SEVERITY_AND_BELOW, 0));
    EXPECT_EQ(any->getSeverityMode(), Token::SEVERITY_AND_ABOVE);
    EXPECT_EQ(any->toString(), "CLI_BRAIN,*");

    // Differs from the excluded token only in its expiry, so the expiry takes part in equality.
    std::unique_ptr<Token> timed(Token::create(&brain, &info, false, Token::SEVERITY_ONLY, kNow + 1));
    EXPECT_FALSE(timed->equals(*excluded));
    EXPECT_EQ(timed->toString(), "-CLI_BRAIN,INFO=," + std::to_string(kNow + 1));

    // A meta channel and an every-channel token are never equal to a channel token.
    QBLog::MetaChannelFilterToken meta(*QBLog::MetaChannel::getByName("QB_NET_META"), &info, true,
                                       Token::SEVERITY_AND_ABOVE, 0);
    QBLog::AllChannelsFilterToken all(&info, true, Token::SEVERITY_AND_ABOVE, 0);
    QBLog::ChannelFilterToken net(QBLog::Channel::byId(C::QB_NET), &info, true, Token::SEVERITY_AND_ABOVE, 0);
    EXPECT_FALSE(meta.equals(net));
    EXPECT_FALSE(net.equals(meta));
    EXPECT_FALSE(all.equals(net));
    // The temporary owner lives until the comparison is finished and then deletes the clone.
    EXPECT_TRUE(meta.equals(*std::unique_ptr<Token>(meta.clone())));
    EXPECT_EQ(meta.toString(), "QB_NET_META,INFO+");
}

TEST_F(QBLogFilterTest, ProcessFilterDrivesTheLogStatement) {
    // These follow from the fixture's filter: QB_NET falls under "*,WARN+", and KEY_EVENTS has
    // every severity.
    EXPECT_TRUE(QBLOG_ENABLED(QB_NET, WARN));
    EXPECT_FALSE(QBLOG_ENABLED(QB_NET, INFO));
    EXPECT_TRUE(QBLOG_ENABLED(KEY_EVENTS, TRACE));

    int built = 0;
    // Counts its calls, which tells whether a log statement evaluated its arguments at all.
    auto part = [&built] {
        ++built;
        return std::string("part");
    };
    QBLOG(QB_NET, INFO, part());  // disabled: nothing is formatted
    EXPECT_EQ(built, 0);
    EXPECT_TRUE(m_capture.lines().empty());

    // The "=" selects a single severity, so WARN goes dark although it ranks above INFO.
    ASSERT_TRUE(QBLog::channelConfig().setFilterFromString("QB_NET,INFO="));
    EXPECT_TRUE(QBLOG_ENABLED(QB_NET, INFO));
    EXPECT_FALSE(QBLOG_ENABLED(QB_NET, WARN));
    QBLOG(QB_NET, INFO, part());
    EXPECT_EQ(built, 1);
    EXPECT_TRUE(m_capture.contains("part"));

    // Switches the whole matrix off, so the line below can only arrive if QBLOG_ALWAYS ignores the
    // filter.
    ASSERT_TRUE(QBLog::channelConfig().setFilterFromString("-*,*"));
    QBLOG_ALWAYS(QB_NET, ERROR, "always");
    EXPECT_TRUE(m_capture.contains("always"));
}

TEST_F(QBLogFilterTest, ReadersNeverSeeARowClearedWhileTheFilterChanges) {
    // Both filters keep KEY_EVENTS fully on; a reader must never find it off.
    std::atomic<bool> stop{false};
    // Atomic because four readers may count at once.
    std::atomic<long> misses{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                // ERROR and TRACE are the two ends of the severity row, so a partly written row
                // can be noticed as well.
                if (!QBLOG_ENABLED(KEY_EVENTS, ERROR) || !QBLOG_ENABLED(KEY_EVENTS, TRACE)) {
                    ++misses;
                }
            }
        });
    }
    // Odd and even rounds differ in the other channels, so the matrix really changes. An update
    // that cleared the rows first and filled them afterwards would show KEY_EVENTS off for a
    // moment.
    for (int i = 0; i < 300; ++i) {
        QBLog::channelConfig().setFilterFromString(i % 2 ? "KEY_EVENTS,* ; QB_NET,TRACE"
                                                         : "KEY_EVENTS,* ; *,ERROR");
    }
    // Has to come before the joins, as the readers loop until they see it.
    stop = true;
    for (auto& reader : readers) {
        reader.join();
    }
    EXPECT_EQ(misses.load(), 0);
}

TEST(QBLogFilterDeathTest, BrokenConstructionChecksEndTheProcess) {
    // EXPECT_EXIT runs the statement in a child process, so this process carries on. The
    // constructor puts the name in upper case before its check: "qb_net" collides with QB_NET,
    // although a lookup of "qb_net" finds nothing.
    EXPECT_EXIT(
        QBLog::Channel("qb_net"), testing::ExitedWithCode(255),
        "Assertion failed, aborting. \\(!QBAssocContains\\(s_stringToChannelMap, toString\\(\\)\\)\\)");
    // "wrn2" has the required four characters, so it is the name, already taken by WARN, that
    // fails.
    EXPECT_EXIT(QBLog::Severity("warn", "wrn2"), testing::ExitedWithCode(255), "s_stringToSeverityMap");
    // "Loud" is not taken, which leaves the two-character abbreviation as the cause.
    EXPECT_EXIT(QBLog::Severity("Loud", "ld"), testing::ExitedWithCode(255),
                "m_abbr.size\\(\\) == S_ABBR_LENGTH");
    EXPECT_EXIT(QBLog::MetaChannel("Mega", {}), testing::ExitedWithCode(255), "s_stringToMetaChannelMap");
    // A filter token names a channel or a meta channel in the same field, so the two kinds may not
    // share a name.
    EXPECT_EXIT(QBLog::MetaChannel("QB_NET", {}), testing::ExitedWithCode(255),
                "!QBLog::Channel::getByName\\(toString\\(\\)\\)");
}

TEST(QBLogFilterDeathTest, FillChannelsNeedsAnEmptyList) {
    QBLog::AllChannelsFilterToken all(nullptr, true, QBLog::FilterToken::SEVERITY_AND_ABOVE, 0);
    std::vector<const QBLog::Channel*> list = {&QBLog::Channel::byId(C::QB)};
    // The list already holds one entry. The empty pattern matches any output, so only the exit
    // code is tested.
    EXPECT_EXIT(all.fillChannels(list), testing::ExitedWithCode(255), "");
}

}  // namespace
