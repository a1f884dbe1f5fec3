/*
 * Chooses the row of the message table that fits the user's language and hands out its texts. The
 * first QBLocalized call gets a LANGID from the environment, maps it to a row and caches the row
 * in s_row; later calls only load it. The environment reader sits behind its own mutex and can be
 * replaced, which also clears the cached row.
 */
#include "QBLocalizedMessages.h"

#include <atomic>
#include <mutex>

#include "QBCheck.h"
#include "QBLocalizedTable.h"
#include "QBLog.h"

namespace {

// The index here is the row number, so the order must stay that of the text rows in
// QBLocalizedTable.cpp. The rows with -1 share their primary language with another row and are
// found by exact LANGID only.
constexpr QBLocalizedLanguage kLanguages[kQBLocalizedLanguageCount] = {
    {"csy", 0x0405, 5},  {"dan", 0x0406, 6},  {"nld", 0x0413, 19}, {"enu", 0x0409, 9},  {"fin", 0x040B, 11},
    {"fra", 0x040C, 12}, {"deu", 0x0407, 7},  {"ita", 0x0410, 16}, {"jpn", 0x0411, 17}, {"kor", 0x0412, 18},
    {"nor", 0x0414, 20}, {"plk", 0x0415, 21}, {"ptb", 0x0416, 22}, {"ptg", 0x0816, -1}, {"rus", 0x0419, 25},
    {"chs", 0x0804, 4},  {"esp", 0x040A, 10}, {"sve", 0x041D, 29}, {"cht", 0x0404, -1}, {"trk", 0x041F, 31},
};

// The chosen row, -1 until the first lookup. Threads that make the first lookup together
// compute the same row and store the same value.
std::atomic<int> s_row{-1};

// Allocated once and never freed, so it stays usable while static objects are being destroyed.
std::mutex& environmentLock() {
    static std::mutex* lock = new std::mutex;
    return *lock;
}

QBEnvironmentReader& environmentReader() {
    static QBEnvironmentReader* reader = new QBEnvironmentReader;
    return *reader;
}

uint16_t interfaceLanguage() {
    // The reader is copied under the lock and called after its release, so it runs without holding
    // the mutex.
    QBEnvironmentReader reader;
    {
        std::lock_guard<std::mutex> guard(environmentLock());
        reader = environmentReader();
    }
    return reader ? QBUserDefaultUILanguage(reader) : QBUserDefaultUILanguage();
}

bool inRange(int row, int messageNumber) {
    return row >= 0 && row < kQBLocalizedLanguageCount && messageNumber >= 0 &&
           messageNumber < kQBLocalizedMessageCount;
}

}  // namespace

const QBLocalizedLanguage& QBLocalizedLanguageOfRow(int row) {
    QBASSERT(QB, row >= 0 && row < kQBLocalizedLanguageCount);
    return kLanguages[row];
}

const char* QBLocalizedText(int row, int messageNumber) {
    if (!inRange(row, messageNumber)) {
        QBLOG(QB, WARN, "No localized text for message ", messageNumber, " in row ", row,
              " (messages 0 to 153, rows 0 to 19)");
        return "";
    }
    return QBLocalizedRowTexts(row)[messageNumber];
}

int QBLocalizedRowForLangId(uint16_t langId) {
    // The exact pass must finish first: 0x0816 has the low byte 22 and would otherwise end at the
    // "ptb" row, which comes before "ptg".
    for (int row = 0; row < kQBLocalizedLanguageCount; ++row) {
        if (kLanguages[row].langId == langId) {
            return row;
        }
    }
    // For example 0x0C0A, the default for "es", has no exact row; its low byte 10 selects "esp".
    // Likewise 0x0C04 gives 4 and selects "chs".
    const int primary = langId & 0xFF;
    for (int row = 0; row < kQBLocalizedLanguageCount; ++row) {
        if (kLanguages[row].primaryLanguage == primary) {
            return row;
        }
    }
    QBLOG(QB, WARN, "Couldn't determine language from LANGID: '", static_cast<unsigned>(langId),
          "', using English\n");
    // The 0 of an unknown locale name ends here too, as no row has the primary language 0.
    return kQBLocalizedEnglishRow;
}

namespace QBInstallerHelper_ {

const char* QBLocalized(int messageNumber) {
    if (messageNumber < 0 || messageNumber >= kQBLocalizedMessageCount) {
        QBLOG(QB, WARN, "No localized text for message ", messageNumber, " (messages 0 to 153)");
        return "";
    }
    int row = s_row.load(std::memory_order_acquire);
    if (row < 0) {
        row = QBLocalizedRowForLangId(interfaceLanguage());
        s_row.store(row, std::memory_order_release);
    }
    return QBLocalizedRowTexts(row)[messageNumber];
}

void QBLocalizedResetForTesting(QBEnvironmentReader environment) {
    {
        std::lock_guard<std::mutex> guard(environmentLock());
        environmentReader() = std::move(environment);
    }
    // Cleared only after the new reader is in place, so a lookup that sees this -1 finds the new
    // reader.
    s_row.store(-1, std::memory_order_release);
}

}  // namespace QBInstallerHelper_
