// The state journal's reader: any text gives the records it can read and one reason per record it
// skips, and a record written behind it by the writer is always read, whatever the text before
// it left open (a cut record, damage, an unclosed string).
#include <cstddef>
#include <cstdint>
#include <string>

#include "QBFuzzSupport.h"
#include "QBJson.h"
#include "QBPersistentData.h"

namespace {

const char kJournalPath[] = "fuzz.json";
const char kLastLabel[] = "zz_last_record";

// The writer's text of one record, as the journal appends it.
class JournalRecordText : public QBPersistentData {
public:
    using QBPersistentData::appendRecordText;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    QBFuzz::setUp();
    const std::string text = QBFuzz::text(data, size);
    {
        QBJsonObject merged;
        std::string errors = "stale";
        const bool whole = QBPersistentData::mergeJournalText(kJournalPath, text, errors, merged);
        QBFuzz::check(whole == errors.empty(), "result and reasons disagree", errors);
    }

    // A record the writer appends behind the text.
    QBJsonObject last;
    {
        auto* updates = new QBJsonObject();
        auto* state = new QBJsonObject();
        state->set("v", new QBJsonNumber(7));
        updates->set(kLastLabel, state);
        last.set("updates", updates);
    }
    std::string journal = text + "\n";
    JournalRecordText::appendRecordText(journal, last);
    QBJsonObject merged;
    std::string errors;
    QBPersistentData::mergeJournalText(kJournalPath, journal, errors, merged);
    const QBJsonData* state = merged.get(kLastLabel);
    QBFuzz::check(state != nullptr && state->isObject(), "the record behind the text was not read", errors);
    const QBJsonData* value = state->asObject()->get("v");
    QBFuzz::check(value != nullptr && value->serialize(-1) == "7", "the record behind the text read wrongly",
                  state->serialize(-1));
    return 0;
}
