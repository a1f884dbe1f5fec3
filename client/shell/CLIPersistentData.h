// The client's state file: qze_state.json in the installation folder, a journal of JSON records
// (see QBPersistentData). Every load reads the journal and writes it back as one full record, so
// each start begins with a compact file. Each later change record is appended, unless the
// records appended since the last full save would make the file longer than
// StateFullRewriteRatio (10 when unset) times that save's size: then the whole state is written
// instead. A failed append makes the next persist a full save, so no change stays only in memory.
//
// No lock of its own: one thread at a time drives it. Messages go to QB_PERSISTENT_DATA.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "QBPersistentData.h"

class QBJsonLockingData;

class CLIPersistentData : public QBPersistentData {
public:
    static constexpr const char* STATE_FILE_NAME = "qze_state.json";
    static constexpr double DEFAULT_FULL_REWRITE_RATIO = 10;

    // The journal is directory + "/qze_state.json"; the configuration is borrowed and read at
    // each append decision.
    CLIPersistentData(const PersistableMap& persistables, const std::string& directory,
                      QBJsonLockingData& configuration);
    ~CLIPersistentData() override;

    // Clears every persistable, reads the journal, runs the check set by setAfterImport, then
    // writes the state back whole.
    void load() override;
    // Runs in each load between the reading and the writing (the client's set-aside of a state
    // beyond its bounds).
    void setAfterImport(std::function<void()> afterImport) { m_afterImport = std::move(afterImport); }

    // The length of the text of the last full save, and the length the file has now (that
    // plus every record appended since).
    uint64_t getLastFullSize() const { return m_lastFullSize; }
    uint64_t getCurrentSize() const { return m_currentSize; }

protected:
    void onFullSave(uint64_t size) override;
    // Appends the record, or writes the whole state when the file has grown past the ratio.
    void persistJsonDiff(QBJsonObject* record, std::string& text) override;

private:
    std::string m_directory;
    QBJsonLockingData& m_configuration;
    uint64_t m_lastFullSize = 0;
    uint64_t m_currentSize = 0;
    std::function<void()> m_afterImport;
};
