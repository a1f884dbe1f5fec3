/*
 * Builds one constant array of texts per language from an included list and joins them in kRows,
 * which the accessor indexes by row number. The compiler checks the number of messages in each
 * array and the number of rows, but not their order, which must follow the message numbers and the
 * language table.
 */
#include "QBLocalizedTable.h"

#include <iterator>

#include "QBCheck.h"
#include "QBLocalizedMessages.h"

namespace {

// The array's length is left open on purpose: it comes from the included list, so the assertion
// below can compare it. With a fixed length, missing texts would silently become null pointers.
constexpr const char* kCsy[] = {
#include "localized/csy.inc"
};
// Also catches a comma lost between two texts, since adjacent literals merge and the count drops
// to 153.
static_assert(std::size(kCsy) == kQBLocalizedMessageCount);

constexpr const char* kDan[] = {
#include "localized/dan.inc"
};
static_assert(std::size(kDan) == kQBLocalizedMessageCount);

constexpr const char* kNld[] = {
#include "localized/nld.inc"
};
static_assert(std::size(kNld) == kQBLocalizedMessageCount);

// Row 3, the fallback for unmatched languages; kQBLocalizedEnglishRow must change if this row
// moves.
constexpr const char* kEnu[] = {
#include "localized/enu.inc"
};
static_assert(std::size(kEnu) == kQBLocalizedMessageCount);

constexpr const char* kFin[] = {
#include "localized/fin.inc"
};
static_assert(std::size(kFin) == kQBLocalizedMessageCount);

constexpr const char* kFra[] = {
#include "localized/fra.inc"
};
static_assert(std::size(kFra) == kQBLocalizedMessageCount);

constexpr const char* kDeu[] = {
#include "localized/deu.inc"
};
static_assert(std::size(kDeu) == kQBLocalizedMessageCount);

constexpr const char* kIta[] = {
#include "localized/ita.inc"
};
static_assert(std::size(kIta) == kQBLocalizedMessageCount);

constexpr const char* kJpn[] = {
#include "localized/jpn.inc"
};
static_assert(std::size(kJpn) == kQBLocalizedMessageCount);

constexpr const char* kKor[] = {
#include "localized/kor.inc"
};
static_assert(std::size(kKor) == kQBLocalizedMessageCount);

// Also serves 0x0814, the LANGID for "nn", through the primary language 20.
constexpr const char* kNor[] = {
#include "localized/nor.inc"
};
static_assert(std::size(kNor) == kQBLocalizedMessageCount);

constexpr const char* kPlk[] = {
#include "localized/plk.inc"
};
static_assert(std::size(kPlk) == kQBLocalizedMessageCount);

constexpr const char* kPtb[] = {
#include "localized/ptb.inc"
};
static_assert(std::size(kPtb) == kQBLocalizedMessageCount);

// The LANGID lookup picks this row for 0x0816 alone; other Portuguese identifiers go to kPtb.
constexpr const char* kPtg[] = {
#include "localized/ptg.inc"
};
static_assert(std::size(kPtg) == kQBLocalizedMessageCount);

constexpr const char* kRus[] = {
#include "localized/rus.inc"
};
static_assert(std::size(kRus) == kQBLocalizedMessageCount);

constexpr const char* kChs[] = {
#include "localized/chs.inc"
};
static_assert(std::size(kChs) == kQBLocalizedMessageCount);

constexpr const char* kEsp[] = {
#include "localized/esp.inc"
};
static_assert(std::size(kEsp) == kQBLocalizedMessageCount);

constexpr const char* kSve[] = {
#include "localized/sve.inc"
};
static_assert(std::size(kSve) == kQBLocalizedMessageCount);

// Picked by LANGID for 0x0404 alone; other Chinese identifiers go to kChs.
constexpr const char* kCht[] = {
#include "localized/cht.inc"
};
static_assert(std::size(kCht) == kQBLocalizedMessageCount);

constexpr const char* kTrk[] = {
#include "localized/trk.inc"
};
static_assert(std::size(kTrk) == kQBLocalizedMessageCount);

// In the row order of the language table.
constexpr const char* const* kRows[] = {
    kCsy, kDan, kNld, kEnu, kFin, kFra, kDeu, kIta, kJpn, kKor,
    kNor, kPlk, kPtb, kPtg, kRus, kChs, kEsp, kSve, kCht, kTrk,
};
// Proves the count only. Two swapped rows would still compile and show texts in the wrong
// language.
static_assert(std::size(kRows) == kQBLocalizedLanguageCount);

}  // namespace

const char* const* QBLocalizedRowTexts(int row) {
    QBASSERT(QB, row >= 0 && row < kQBLocalizedLanguageCount);
    return kRows[row];
}
