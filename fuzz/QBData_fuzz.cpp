// The header-framed message reader: both modes, and what it read must survive its own
// writer unchanged.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "QBData.h"
#include "QBFuzzSupport.h"

// Reads the input in both modes of deserialize, each time into a new message that already holds a
// value. A head that was read is written out and read again, which must use up the whole text and
// give an equal message. Only then are values fetched and a list item added, so these calls cannot
// disturb the comparison.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    QBFuzz::setUp();
    const std::string buffer = QBFuzz::text(data, size);
    for (bool addMode : {false, true}) {
        QBData message("stale");
        message.setValue("stale", "1");
        const size_t used = message.deserialize(buffer, addMode);
        QBFuzz::check(used <= buffer.size(), "head longer than the buffer");
        // Zero means no complete head; even the value set beforehand must then be gone, in both
        // modes.
        if (used == 0) {
            QBFuzz::check(message.isEmpty(), "incomplete head left a message behind");
            continue;
        }
        // The count includes the closing blank line, so a nonzero one is at least 4 and the
        // subtraction cannot wrap.
        QBFuzz::check(buffer.compare(used - 4, 4, "\r\n\r\n") == 0, "head does not end with its empty line");

        const std::string wire = message.serialize();
        QBData again;
        // Add mode serves for the second read whichever mode the first one used.
        QBFuzz::check(again.deserialize(wire, true) == wire.size(), "written head not read in full", wire);
        QBFuzz::check(again == message, "message changed on the way through its writer", wire);

        // The readers of values must take whatever arrived.
        std::vector<std::string> list;
        for (const char* name : {"content-length", "token", "list", ""}) {
            (void)message.getInt(name);
            (void)message.getInt64(name);
            (void)message.getBool(name);
            message.getListValue(name, list);
        }
        if (!buffer.empty()) {
            message.addListValue("list", buffer.substr(0, 64));
        }
    }
    return 0;
}
