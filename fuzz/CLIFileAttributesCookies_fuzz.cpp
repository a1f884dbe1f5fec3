// Set-Cookie values as origins send them, merged into a download's stored cookies. The input is
// the stored text, a newline, then any number of Set-Cookie values one per line.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "CLIFileAttributes.h"
#include "CLIGlobalData.h"
#include "CLISharedData.h"
#include "QBFuzzSupport.h"
#include "QBJsonLockingData.h"
#include "QBString.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    QBFuzz::setUp();
    static QBJsonLockingData configuration;
    static CLIGlobalData globalData(configuration);
    static CLISharedData sharedData(".", "data.dat", configuration);

    const std::vector<std::string> lines = QBFuzz::split(QBFuzz::text(data, size), '\n');
    CLIFileAttributes record(globalData, configuration, sharedData);
    record.setString(QBFileAttributes::COOKIE_STRING, lines.empty() ? std::string() : lines[0]);
    for (size_t i = 1; i < lines.size(); ++i) {
        record.mergeCookies(lines[i]);
    }
    record.mergeCookies(std::string());
    const std::string merged = record.getString(QBFileAttributes::COOKIE_STRING);

    // Every stored pair is a cookie with a name and a value, never an attribute.
    std::vector<std::string> pairs;
    QBSplitList(merged, "; ", pairs, false, false, true);
    for (const std::string& pair : pairs) {
        const size_t equals = pair.find('=');
        QBFuzz::check(equals != std::string::npos && equals > 0 && equals + 1 < pair.size(), "not a cookie",
                      pair);
        const std::string name = pair.substr(0, equals);
        for (const char* const* attribute = CLIFileAttributes::COOKIE_ATTRIBUTES; *attribute != nullptr;
             ++attribute) {
            QBFuzz::check(!QBEqualsI(name, *attribute), "attribute stored as a cookie", pair);
        }
    }
    // The stored text merges into itself unchanged.
    record.mergeCookies(merged);
    QBFuzz::check(record.getString(QBFileAttributes::COOKIE_STRING) == merged, "merge of itself changed",
                  merged);
    return 0;
}
