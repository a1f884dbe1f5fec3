/*
 * Turns a locale name into a LANGID by two table searches: first language and territory together,
 * then the language alone. The environment overloads pick the variable that supplies the name and
 * pass it to the same mapping. The tables are constant and no state is kept, so each call reads
 * the environment afresh.
 */
#include "QBLocaleLangId.h"

#include <cstdlib>
#include <cstring>

namespace {

// The primary language of each known language code, with the LANGID that the code means
// without a territory (its default sublanguage).
struct LanguageCode {
    // Lower case, since the name's language part is lowered before the comparison.
    const char* code;
    uint16_t defaultLangId;
};

// Each value packs sublanguage and primary language: "de" is 0x0407 = (1 << 10) | 0x07, and "pt"
// is 0x0416, the LANGID that the territory table gives for Brazil.
constexpr LanguageCode kLanguageCodes[] = {
    {"af", 0x0436}, {"am", 0x045E}, {"ar", 0x0401},  {"as", 0x044D}, {"az", 0x042C}, {"ba", 0x046D},
    {"be", 0x0423}, {"bg", 0x0402}, {"bn", 0x0445},  {"bo", 0x0451}, {"br", 0x047E}, {"bs", 0x141A},
    {"ca", 0x0403}, {"co", 0x0483}, {"cs", 0x0405},  {"cy", 0x0452}, {"da", 0x0406}, {"de", 0x0407},
    {"dv", 0x0465}, {"el", 0x0408}, {"en", 0x0409},  {"es", 0x0C0A}, {"et", 0x0425}, {"eu", 0x042D},
    {"fa", 0x0429}, {"fi", 0x040B}, {"fil", 0x0464}, {"fo", 0x0438}, {"fr", 0x040C}, {"fy", 0x0462},
    {"ga", 0x083C}, {"gd", 0x0491}, {"gl", 0x0456},  {"gu", 0x0447}, {"ha", 0x0468}, {"he", 0x040D},
    {"hi", 0x0439}, {"hr", 0x041A}, {"hu", 0x040E},  {"hy", 0x042B}, {"id", 0x0421}, {"ig", 0x0470},
    {"is", 0x040F}, {"it", 0x0410}, {"iu", 0x045D},  {"ja", 0x0411}, {"ka", 0x0437}, {"kk", 0x043F},
    {"kl", 0x046F}, {"km", 0x0453}, {"kn", 0x044B},  {"ko", 0x0412}, {"ky", 0x0440}, {"lb", 0x046E},
    {"lo", 0x0454}, {"lt", 0x0427}, {"lv", 0x0426},  {"mi", 0x0481}, {"mk", 0x042F}, {"ml", 0x044C},
    {"mn", 0x0450}, {"mr", 0x044E}, {"ms", 0x043E},  {"mt", 0x043A}, {"nb", 0x0414}, {"ne", 0x0461},
    {"nl", 0x0413}, {"nn", 0x0814}, {"no", 0x0414},  {"oc", 0x0482}, {"or", 0x0448}, {"pa", 0x0446},
    {"pl", 0x0415}, {"ps", 0x0463}, {"pt", 0x0416},  {"rm", 0x0417}, {"ro", 0x0418}, {"ru", 0x0419},
    {"rw", 0x0487}, {"sa", 0x044F}, {"se", 0x043B},  {"si", 0x045B}, {"sk", 0x041B}, {"sl", 0x0424},
    {"sq", 0x041C}, {"sr", 0x0C1A}, {"sv", 0x041D},  {"sw", 0x0441}, {"ta", 0x0449}, {"te", 0x044A},
    {"tg", 0x0428}, {"th", 0x041E}, {"tk", 0x0442},  {"tn", 0x0432}, {"tr", 0x041F}, {"tt", 0x0444},
    {"ug", 0x0480}, {"uk", 0x0422}, {"ur", 0x0420},  {"uz", 0x0443}, {"vi", 0x042A}, {"wo", 0x0488},
    {"xh", 0x0434}, {"yo", 0x046A}, {"zh", 0x0804},  {"zu", 0x0435},
};

// Territories whose LANGID differs from the language's default.
struct Territory {
    const char* language;
    // Upper case, to match the raised territory part of the name.
    const char* territory;
    uint16_t langId;
};

constexpr Territory kTerritories[] = {
    {"zh", "CN", 0x0804}, {"zh", "TW", 0x0404}, {"zh", "HK", 0x0C04}, {"zh", "SG", 0x1004},
    {"zh", "MO", 0x1404}, {"pt", "BR", 0x0416}, {"pt", "PT", 0x0816}, {"en", "US", 0x0409},
    {"en", "GB", 0x0809}, {"en", "AU", 0x0C09}, {"en", "CA", 0x1009}, {"en", "NZ", 0x1409},
    {"en", "IE", 0x1809}, {"en", "ZA", 0x1C09}, {"en", "JM", 0x2009}, {"en", "BZ", 0x2809},
    {"en", "TT", 0x2C09}, {"en", "ZW", 0x3009}, {"en", "PH", 0x3409}, {"en", "IN", 0x4009},
    {"en", "MY", 0x4409}, {"en", "SG", 0x4809}, {"fr", "FR", 0x040C}, {"fr", "BE", 0x080C},
    {"fr", "CA", 0x0C0C}, {"fr", "CH", 0x100C}, {"fr", "LU", 0x140C}, {"fr", "MC", 0x180C},
    {"de", "DE", 0x0407}, {"de", "CH", 0x0807}, {"de", "AT", 0x0C07}, {"de", "LU", 0x1007},
    {"de", "LI", 0x1407}, {"es", "ES", 0x0C0A}, {"es", "MX", 0x080A}, {"es", "GT", 0x100A},
    {"es", "CR", 0x140A}, {"es", "PA", 0x180A}, {"es", "DO", 0x1C0A}, {"es", "VE", 0x200A},
    {"es", "CO", 0x240A}, {"es", "PE", 0x280A}, {"es", "AR", 0x2C0A}, {"es", "EC", 0x300A},
    {"es", "CL", 0x340A}, {"es", "UY", 0x380A}, {"es", "PY", 0x3C0A}, {"es", "BO", 0x400A},
    {"es", "SV", 0x440A}, {"es", "HN", 0x480A}, {"es", "NI", 0x4C0A}, {"es", "PR", 0x500A},
    {"es", "US", 0x540A}, {"it", "CH", 0x0810}, {"nl", "BE", 0x0813}, {"sv", "FI", 0x081D},
    {"ru", "MD", 0x0819}, {"sr", "ME", 0x301A}, {"ar", "IQ", 0x0801}, {"ar", "EG", 0x0C01},
    {"ar", "MA", 0x1801}, {"ms", "BN", 0x083E}, {"ga", "IE", 0x083C},
};

// Changes ASCII letters only, so the result does not depend on the C locale in force, as tolower
// would.
std::string lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

std::string upper(std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return text;
}

}  // namespace

uint16_t QBLangIdFromLocaleName(const std::string& localeName) {
    // Cuts the codeset and the modifier, whichever comes first: "pt_PT.UTF-8" becomes "pt_PT".
    // With neither present find_first_of gives npos and the whole name is kept.
    std::string name = localeName.substr(0, localeName.find_first_of(".@"));
    // Tested after the cut, so "C.UTF-8" counts as "C" too, and before the lowering, so these two
    // names are matched in their exact case.
    if (name == "C" || name == "POSIX") {
        return 0x0409;
    }
    const size_t separator = name.find_first_of("_-");
    const std::string language = lower(name.substr(0, separator));
    // A name without a separator must not reach the substr call: npos + 1 wraps to 0 and would
    // return the whole name as the territory.
    const std::string territory = separator == std::string::npos ? "" : upper(name.substr(separator + 1));
    // The pair table must be searched first, because the language table would already match on
    // "pt" alone. So "pt_PT" finds 0x0816 here, while "pt_AO" has no entry and falls through to
    // the default 0x0416.
    for (const Territory& entry : kTerritories) {
        if (language == entry.language && territory == entry.territory) {
            return entry.langId;
        }
    }
    for (const LanguageCode& entry : kLanguageCodes) {
        if (language == entry.code) {
            return entry.defaultLangId;
        }
    }
    return 0;
}

uint16_t QBUserDefaultUILanguage(const QBEnvironmentReader& environment) {
    for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        std::optional<std::string> value = environment(variable);
        // A variable that is set but empty is passed over like one that is not set.
        if (value && !value->empty()) {
            // The first non-empty variable decides, even if its language is unknown: with LC_ALL
            // "xx" and LANG "de_DE" the result is 0, not German.
            return QBLangIdFromLocaleName(*value);
        }
    }
    return QBLangIdFromLocaleName("C");
}

uint16_t QBUserDefaultUILanguage() {
    return QBUserDefaultUILanguage([](const char* name) -> std::optional<std::string> {
        const char* value = std::getenv(name);
        if (value == nullptr) {
            return std::nullopt;
        }
        // Copies the value, because the storage behind getenv's pointer may change with a later
        // change of the environment.
        return std::string(value);
    });
}
