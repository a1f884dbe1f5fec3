// The auto-pause table of the housekeeping thread: file key -> the time (microseconds of the
// service clock) after which a download that a web page started with an auto-pause delay is
// paused, unless the page renews the delay before. The brain's pass pauses what is due.
//
// A player's serveFile asks for a pause of its own (SERVE_SECONDS) when the download has no delay
// of its own: the record's "serveAutoPause", which is not stored. It lasts while a player plays
// the download (a player counts, ACTIVE_STREAM_COUNT, until its connection closes, whatever the
// download does: CLICacheRequest) and the second after the last one lets go, and ends with the
// entry: once the download is paused, or its entry dropped. A page that asks for the download
// (downloadFile) after its player let go ends it too (CLIAPIRequest), and a download whose delay
// is gone by the time its entry is due is not paused. Nor is a download in simple mode
// ("unpausable") paused for its player: a pause starts it again from byte 0, and the player that
// resumes it would be served only as fast as the bytes come again.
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
    // The delay that a player's serve asks for, in seconds.
    static constexpr int64_t SERVE_SECONDS = 1;

    // Both borrowed.
    AutoPause(CLISharedData& sharedData, CLIFileCollection& files);
    ~AutoPause() override;

    // Sets the record's pause time, replacing an earlier one; nothing for a record flagged
    // "delete". A time of -1 removes the record's entry. A null record does nothing.
    void setPauseTime(const FileRecord& record, int64_t timeUsec);
    // For every entry whose time has passed: a record that is gone is dropped; one being
    // streamed stays for the next pass; any other leaves the table and loses its serve's pause,
    // and a download that still has a delay (its own, or that serve's unless it is unpausable)
    // and is DOWNLOADING is paused ("PAUSE" with "Reason" "autopause" to the engine).
    void autoPauseFiles();
    // The entry of the file key, -1 when there is none.
    int64_t getPauseTime(const std::string& fileKey);

private:
    CLISharedData& m_sharedData;
    CLIFileCollection& m_files;
    std::unordered_map<std::string, int64_t> m_pauseTimes;
};
