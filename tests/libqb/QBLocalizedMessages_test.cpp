/*
 * Follows the way from a user's locale to a message text: environment variables give a locale
 * name, the name a language id, the id a row of the table, and row and number a text.
 * QBLocalized() goes this whole way and keeps the chosen row for the process, so the tests that
 * call it first reset that state with an environment of their own. Log captures show when a
 * fallback or a bad number warns. The last tests walk the table itself and compare its rows with
 * the English one.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "QBLocalizedMessages.h"
#include "QBLogCapture.h"

namespace {

using QBInstallerHelper_::QBLocalized;
using QBInstallerHelper_::QBLocalizedResetForTesting;

// An environment holding only the given variables.
QBEnvironmentReader environmentOf(std::map<std::string, std::string> variables) {
    // The closure keeps its own copy of the map, so the argument may be a temporary. A missing
    // name gives nullopt, which differs from a variable that is set but empty.
    return [variables](const char* name) -> std::optional<std::string> {
        auto found = variables.find(name);
        if (found == variables.end()) {
            return std::nullopt;
        }
        return found->second;
    };
}

// Stops at the opening quote, so it matches the warning whatever id follows.
const char* const kEnglishWarning = "Couldn't determine language from LANGID: '";

// The low ten bits of a LANGID are the primary language and the upper six the sublanguage. 0x0816
// has a row of its own, 13. 0x0C16 has none, but its low bits are 0x016, Portuguese, which leads
// to row 12. An id without a row for either gives the English row 3 and a warning.
TEST(QBLocalizedRowTest, LangIdsPickExactThenPrimaryLanguageRows) {
    struct Case {
        uint16_t langId;
        int row;
        bool warns;
    };
    const Case cases[] = {
        {0x0C04, 15, false},  // Chinese (Hong Kong): primary language, Simplified
        {0x1004, 15, false},  // Chinese (Singapore)
        {0x0804, 15, false},  // Chinese (PRC), exact
        {0x0404, 18, false},  // Chinese (Taiwan), exact Traditional
        {0x0816, 13, false},  // Portuguese (Portugal), exact
        {0x0416, 12, false},  // Portuguese (Brazil)
        {0x0C16, 12, false},  // any other Portuguese falls to Brazil's row
        {0x0809, 3, false},   // English (United Kingdom)
        {0x0C0A, 16, false},  // Spanish (modern sort)
        {0x0814, 10, false},  // Norwegian (Nynorsk)
        {0x081D, 17, false},  // Swedish (Finland)
        {0x0C07, 6, false},   // German (Austria)
        {0x041B, 3, true},    // Slovak: no row
        {0x0000, 3, true},
    };
    for (const Case& c : cases) {
        // A fresh capture for each case keeps one case's warning from counting for the next.
        QBLogCapture capture;
        EXPECT_EQ(QBLocalizedRowForLangId(c.langId), c.row) << std::hex << c.langId;
        EXPECT_EQ(capture.contains(kEnglishWarning), c.warns) << std::hex << c.langId;
    }
    for (int row = 0; row < kQBLocalizedLanguageCount; ++row) {
        const QBLocalizedLanguage& language = QBLocalizedLanguageOfRow(row);
        // The id stored in a row must lead back to that same row, so no row can be hidden by
        // another one with the same id.
        EXPECT_EQ(QBLocalizedRowForLangId(language.langId), row) << language.code;
        // Message 152 holds the language code of its row. Other tests here use it to see which row
        // was chosen.
        EXPECT_STREQ(QBLocalizedText(row, 152), language.code);
    }
}

TEST(QBLocalizedRowTest, WarningNamesTheLangIdInDecimalWithItsOwnLineFeed) {
    QBLogCapture capture;
    QBLocalizedRowForLangId(0x041B);
    // 0x041B is 1051 in decimal. Both line feeds at the end belong to the expected text.
    EXPECT_TRUE(capture.contains("Couldn't determine language from LANGID: '1051', using English\n\n"));
}

TEST(QBLocalizedRowTest, LocaleNamesMapToLangIdsAndRows) {
    struct Case {
        const char* locale;
        uint16_t langId;
        int row;
    };
    // The codeset after a dot and the modifier after an @ do not change the result, a hyphen works
    // like an underscore, and case is ignored. A bare "pt" takes the id of Brazil, while C and
    // POSIX count as US English. Slovak has an id but no row and "xx" has no id, so both end at
    // row 3.
    const Case cases[] = {
        {"pt_PT.UTF-8", 0x0816, 13},  {"pt_BR.UTF-8", 0x0416, 12}, {"pt", 0x0416, 12},
        {"zh_TW", 0x0404, 18},        {"zh_TW.Big5", 0x0404, 18},  {"zh_HK.UTF-8", 0x0C04, 15},
        {"zh_CN.GB2312", 0x0804, 15}, {"zh_SG", 0x1004, 15},       {"en_US.UTF-8", 0x0409, 3},
        {"en_GB", 0x0809, 3},         {"en-AU", 0x0C09, 3},        {"C", 0x0409, 3},
        {"C.UTF-8", 0x0409, 3},       {"POSIX", 0x0409, 3},        {"de_AT@euro", 0x0C07, 6},
        {"de_DE.UTF-8", 0x0407, 6},   {"fr_CA.UTF-8", 0x0C0C, 5},  {"es_MX", 0x080A, 16},
        {"es_ES@euro", 0x0C0A, 16},   {"nb_NO.UTF-8", 0x0414, 10}, {"nn_NO", 0x0814, 10},
        {"no_NO", 0x0414, 10},        {"sv_FI", 0x081D, 17},       {"ja_JP.eucJP", 0x0411, 8},
        {"ko_KR.UTF-8", 0x0412, 9},   {"tr_TR", 0x041F, 19},       {"cs_CZ", 0x0405, 0},
        {"da_DK", 0x0406, 1},         {"nl_BE", 0x0813, 2},        {"fi_FI", 0x040B, 4},
        {"it_CH", 0x0810, 7},         {"pl_PL", 0x0415, 11},       {"ru_RU.KOI8-R", 0x0419, 14},
        {"sk_SK.UTF-8", 0x041B, 3},   {"xx_YY", 0x0000, 3},        {"DE_de", 0x0407, 6},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(QBLangIdFromLocaleName(c.locale), c.langId) << c.locale;
        EXPECT_EQ(QBLocalizedRowForLangId(QBLangIdFromLocaleName(c.locale)), c.row) << c.locale;
    }
}

TEST(QBLocalizedRowTest, LocaleVariablesInTheirOrderOfPrecedence) {
    struct Case {
        std::map<std::string, std::string> variables;
        uint16_t langId;
    };
    // An empty variable counts as unset: with LC_ALL empty, the German LC_MESSAGES decides. With
    // none of the three set the answer is US English, 0x0409.
    const Case cases[] = {
        {{{"LC_ALL", "fr_FR.UTF-8"}, {"LC_MESSAGES", "de_DE"}, {"LANG", "ja_JP"}}, 0x040C},
        {{{"LC_ALL", ""}, {"LC_MESSAGES", "de_DE"}, {"LANG", "ja_JP"}}, 0x0407},
        {{{"LC_MESSAGES", ""}, {"LANG", "ja_JP"}}, 0x0411},
        {{{"LC_CTYPE", "ko_KR"}}, 0x0409},  // other categories do not name the language
        {{}, 0x0409},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(QBUserDefaultUILanguage(environmentOf(c.variables)), c.langId);
    }
}

class QBLocalizedTest : public testing::Test {
protected:
    // The chosen row outlives a test, so it is reset here, also after a failed assertion, before
    // another test can pick it up.
    ~QBLocalizedTest() override { QBLocalizedResetForTesting({}); }
};

TEST_F(QBLocalizedTest, RowIsChosenOnceAndKept) {
    QBLocalizedResetForTesting(environmentOf({{"LANG", "fr_FR.UTF-8"}}));
    EXPECT_STREQ(QBLocalized(152), "fra");
    // Without this second reset the French row chosen above would stay in force.
    QBLocalizedResetForTesting(environmentOf({{"LANG", "sk_SK.UTF-8"}}));
    {
        // The capture begins after the reset, so the one warning counted comes from the first
        // lookup below. The second lookup finds the row already chosen and adds none.
        QBLogCapture capture;
        EXPECT_STREQ(QBLocalized(152), "enu");
        EXPECT_STREQ(QBLocalized(68), "Manage Ovrane Marrowgate Interface");
        EXPECT_EQ(capture.count(kEnglishWarning), 1u);  // only when the row is chosen
    }
    // A later change of the user's language does not move the chosen row.
    auto variables = std::make_shared<std::map<std::string, std::string>>();
    (*variables)["LANG"] = "zh_TW.UTF-8";
    // This reader shares the map instead of copying it as environmentOf() does, so a second look
    // at the environment would see the change made below.
    QBLocalizedResetForTesting([variables](const char* name) -> std::optional<std::string> {
        auto found = variables->find(name);
        return found == variables->end() ? std::nullopt : std::optional<std::string>(found->second);
    });
    EXPECT_STREQ(QBLocalized(152), "cht");
    (*variables)["LANG"] = "de_DE.UTF-8";
    // LANG now says German, yet the row chosen at the first lookup still answers.
    EXPECT_STREQ(QBLocalized(152), "cht");
    EXPECT_STREQ(QBLocalized(8), "取消");
}

TEST_F(QBLocalizedTest, NumbersOutsideTheTableGiveEmptyTextAndAWarning) {
    QBLocalizedResetForTesting(environmentOf({{"LANG", "en_US"}}));
    // The valid numbers run from 0 to 153, so 154 is the first one past the end. Both valid ends
    // are checked below.
    for (int number : {-1, 154, 100000}) {
        QBLogCapture capture;
        EXPECT_STREQ(QBLocalized(number), "") << number;
        EXPECT_TRUE(capture.contains("No localized text for message " + std::to_string(number))) << number;
    }
    QBLogCapture capture;
    // A row outside the table is treated like a number outside it: empty text and one warning for
    // each call.
    EXPECT_STREQ(QBLocalizedText(20, 0), "");
    EXPECT_STREQ(QBLocalizedText(3, 154), "");
    EXPECT_EQ(capture.count("No localized text for message"), 2u);
    EXPECT_STREQ(QBLocalized(0), "Accept");
    EXPECT_STREQ(QBLocalized(153), "Yes");
}

// The printf conversions of a format, in order.
std::vector<std::string> placeholders(const std::string& text) {
    std::vector<std::string> out;
    // Only the character right after the percent sign is kept with it. Skipping that character
    // makes "%%s" yield "%%" and not a false "%s" as well.
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%') {
            out.push_back(text.substr(i, 2));
            ++i;
        }
    }
    return out;
}

bool validUtf8(const std::string& text) {
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // The lead byte tells how many continuation bytes follow: 0xC3 needs one. 0xC0 and 0xC1
        // could only begin overlong forms and bytes from 0xF5 on lie beyond Unicode, so these,
        // like a stray continuation byte, get SIZE_MAX.
        const size_t extra = c < 0x80                  ? 0
                             : (c >= 0xC2 && c < 0xE0) ? 1
                             : (c & 0xF0) == 0xE0      ? 2
                             : (c >= 0xF0 && c < 0xF5) ? 3
                                                       : SIZE_MAX;
        // SIZE_MAX is tested first because adding it to i would wrap around. The second test
        // catches a character cut off at the end: a lone 0xC3 gives 0 + 1 >= 1.
        if (extra == SIZE_MAX || i + extra >= text.size()) {
            return false;
        }
        for (size_t k = 1; k <= extra; ++k) {
            // A continuation byte has the form 10xxxxxx.
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) {
                return false;
            }
        }
        i += extra + 1;
    }
    return true;
}

TEST(QBLocalizedTableTest, EveryRowHoldsEveryMessageWithTheEnglishPlaceholders) {
    for (int row = 0; row < kQBLocalizedLanguageCount; ++row) {
        const char* code = QBLocalizedLanguageOfRow(row).code;
        for (int n = 0; n < kQBLocalizedMessageCount; ++n) {
            const std::string text = QBLocalizedText(row, n);
            const std::string english = QBLocalizedText(kQBLocalizedEnglishRow, n);
            // QBLocalizedText() also returns an empty text for numbers outside the table, so this
            // shows that the row reaches up to the last message.
            EXPECT_FALSE(text.empty()) << code << " " << n;
            EXPECT_TRUE(validUtf8(text)) << code << " " << n;
            // The same conversions in the same order are required because a translation must fit
            // the arguments meant for the English text.
            EXPECT_EQ(placeholders(text), placeholders(english)) << code << " " << n << ": " << text;
        }
    }
}

TEST(QBLocalizedTableTest, TranslatedRowsDifferFromEnglish) {
    // A row copied from English by mistake would pass the checks above.
    for (int row = 0; row < kQBLocalizedLanguageCount; ++row) {
        if (row == kQBLocalizedEnglishRow) {
            continue;
        }
        int same = 0;
        for (int n = 0; n < kQBLocalizedMessageCount; ++n) {
            // The comparison adds 0 or 1. Turning one side into a std::string makes it compare the
            // characters and not the two pointers.
            same += std::string(QBLocalizedText(row, n)) == QBLocalizedText(kQBLocalizedEnglishRow, n);
        }
        // Up to 19 messages may be the same as in English.
        EXPECT_LT(same, 20) << QBLocalizedLanguageOfRow(row).code;
    }
}

TEST(QBLocalizedTableTest, EnglishRowKeepsItsExactTexts) {
    const int en = kQBLocalizedEnglishRow;
    EXPECT_STREQ(QBLocalizedText(en, 68), "Manage Ovrane Marrowgate Interface");
    EXPECT_STREQ(QBLocalizedText(en, 69), "Ovrane Marrowgate Interface Control Panel");
    EXPECT_STREQ(
        QBLocalizedText(en, 20),
        "Caution:  If you stop the service, any downloads in progress will be stopped, and no future "
        "downloads will complete until the service is restarted. The service will restart "
        "automatically when you restart the computer.");
    EXPECT_STREQ(QBLocalizedText(en, 74),
                 "Download directory '%s' doesn't exist.\r\n\r\nPlease select a new directory by clicking "
                 "'Retry'.");
    EXPECT_STREQ(QBLocalizedText(en, 79),
                 "\"%s\" is a file which was downloaded from the internet. Are you sure "
                 "you want to open it?");
    EXPECT_EQ(std::string(QBLocalizedText(en, 55)).back(), '\n');
    // The same text stands under two numbers, and both must stay alike.
    EXPECT_STREQ(QBLocalizedText(en, 85), QBLocalizedText(en, 147));
}

}  // namespace
