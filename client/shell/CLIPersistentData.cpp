#include "CLIPersistentData.h"

#include "CLIConfig.h"
#include "QBJsonObject.h"
#include "QBLog.h"

CLIPersistentData::CLIPersistentData(const PersistableMap& persistables, const std::string& directory,
                                     QBJsonLockingData& configuration)
    : QBPersistentData(persistables, directory + "/" + STATE_FILE_NAME),
      m_directory(directory),
      m_configuration(configuration) {}

CLIPersistentData::~CLIPersistentData() = default;

void CLIPersistentData::load() {
    clearAll();
    jsonImport();
    if (m_afterImport) {
        m_afterImport();
    }
    saveAll();
}

void CLIPersistentData::onFullSave(uint64_t size) {
    m_lastFullSize = size;
    m_currentSize = m_lastFullSize;
}

void CLIPersistentData::persistJsonDiff(QBJsonObject* record, std::string& text) {
    text.clear();
    if (record == nullptr || record->empty()) {
        return;
    }
    text.push_back('\n');
    appendRecordText(text, *record);
    m_currentSize += text.size();
    const double ratio = CLIConfig::StateFullRewriteRatio.contains(m_configuration)
                             ? CLIConfig::StateFullRewriteRatio.getDouble(m_configuration)
                             : DEFAULT_FULL_REWRITE_RATIO;
    if (static_cast<double>(m_lastFullSize) * ratio < static_cast<double>(m_currentSize)) {
        QBLOG(QB_PERSISTENT_DATA, INFO, STATE_FILE_NAME, " increased in size by ", ratio,
              "x, doing full rewrite.");
        // The full save holds this record's changes too; when it fails, the next persist
        // tries the full save again.
        saveAll();
        return;
    }
    // A failed append is logged by the journal and makes the next persist a full save.
    appendToJournal(text);
}
