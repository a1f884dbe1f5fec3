// The set-aside file read piece by piece (CLIStateSetAsideFile): whatever the file holds, the
// reading ends, and where both it and the journal's own reading (QBPersistentData::mergeJournalText)
// read every record and the file puts nothing else in the state, each item's value built from its
// ranges is the one the journal's reading makes, and no item is missing or added. The first byte
// sets the window the text is read in (1 to 64 bytes), so that values stand across its end.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "CLIStateSetAsideFile.h"
#include "QBFuzzSupport.h"
#include "QBJsonObject.h"
#include "QBPersistentData.h"

namespace {

// The journal's reading of one label, against the file's part of it.
void setAsideFileCompare(const CLIStateSetAsideFile& file, const CLIStateSetAsideFile::Part& part,
                         const QBJsonData* merged) {
    const QBJsonObject* items = merged != nullptr ? merged->asObject() : nullptr;
    QBFuzz::check(merged == nullptr || items != nullptr, "a label of no object read as one");
    QBFuzz::check((items != nullptr ? items->size() : 0) == part.size(), "another number of items",
                  std::to_string(part.size()));
    for (const auto& [key, entry] : part) {
        const QBJsonData* expected = items != nullptr ? items->get(key) : nullptr;
        QBFuzz::check(expected != nullptr, "an item the journal's reading does not have", key);
        std::string error;
        const std::unique_ptr<QBJsonData> value = file.value(entry.ranges, error);
        QBFuzz::check(value != nullptr, "an item's ranges do not read again", error);
        QBFuzz::check(value->equals(expected) && value->serialize(-1) == expected->serialize(-1),
                      "another value", value->serialize(-1) + " / " + expected->serialize(-1));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    QBFuzz::setUp();
    if (size == 0) {
        return 0;
    }
    const std::string text = QBFuzz::text(data + 1, size - 1);
    const int fd = ::memfd_create("set-aside", 0);
    if (fd < 0) {
        return 0;
    }
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t put = ::write(fd, text.data() + done, text.size() - done);
        if (put <= 0) {
            ::close(fd);
            return 0;
        }
        done += static_cast<size_t>(put);
    }
    CLIStateSetAsideFile file(fd, text.size(), static_cast<size_t>(data[0] % 64) + 1);
    std::string errors;
    const bool whole = file.index(
        [](bool, const std::string&, const QBJsonData& value) { return value.serialize(-1).substr(0, 8); }, errors);
    QBJsonObject merged;
    std::string mergeErrors;
    const bool read = QBPersistentData::mergeJournalText("set-aside", text, mergeErrors, merged);
    if (whole && read && !file.holdsMore()) {
        setAsideFileCompare(file, file.files(), merged.get("files"));
        setAsideFileCompare(file, file.urlSets(), merged.get("downloadrequests"));
        for (const auto& [label, value] : merged) {
            QBFuzz::check(label == "files" || label == "downloadrequests", "another label not told", label);
        }
    }
    ::close(fd);
    return 0;
}
