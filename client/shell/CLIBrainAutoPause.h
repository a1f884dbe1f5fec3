// The auto-pause table of the housekeeping thread: file key -> the time (microseconds of the
// service clock) after which a download that a web page started with an auto-pause delay is
// paused, unless the page renews the delay before. The brain's pass pauses what is due.
//
// Any thread sets and cancels entries; the pass runs on the thread "CLIBrain". Every operation
// holds the table's own mutex; lock order: the table, then the collection, then a record.
// Messages go to CLI_BRAIN.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "CLIBrain.h"
#include "QBSynchronizedObject.h"

class CLIBrain::AutoPause : public QBSynchronizedObject {
public:
    // Both borrowed.
    AutoPause(CLISharedData& sharedData, CLIFileCollection& files);
    ~AutoPause() override;

    // Sets the record's pause time, replacing an earlier one; nothing for a record flagged
    // "delete". A time of -1 removes the record's entry. A null record does nothing.
    void setPauseTime(const FileRecord& record, int64_t timeUsec);
    // For every entry whose time has passed: a record that is gone or not DOWNLOADING is
    // dropped; a download that is not being streamed is paused ("PAUSE" with "Reason"
    // "autopause" to the engine) and dropped; one being streamed stays for the next pass.
    void autoPauseFiles();
    // The entry of the file key, -1 when there is none.
    int64_t getPauseTime(const std::string& fileKey);

private:
    CLISharedData& m_sharedData;
    CLIFileCollection& m_files;
    std::unordered_map<std::string, int64_t> m_pauseTimes;
};
