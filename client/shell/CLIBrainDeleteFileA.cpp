/*
 * Queues keys instead of records, so that waiting here keeps no record in use, and looks each key
 * up again when the pass runs.
 */
#include "CLIBrainDeleteFileA.h"

#include "CLIFileAttributes.h"
#include "CLIFileCollection.h"
#include "QBGuards.h"
#include "QBLog.h"

CLIBrain::DeleteFileA::DeleteFileA(CLIFileCollection& files) : m_files(files) {
    std::vector<std::string> keys;
    m_files.getKeys(keys);
    for (const std::string& key : keys) {
        CLIFileCollection::FileRecord record = m_files.getFileAttributes(key);
        if (record && record->test(QBFileAttributes::DELETE)) {
            // The flag is already set; the call is made for the key it appends.
            setDelete(record, true);
        }
    }
}

CLIBrain::DeleteFileA::~DeleteFileA() = default;

void CLIBrain::DeleteFileA::setDelete(const FileRecord& record, bool flag) {
    if (!record) {
        return;
    }
    // Held over both steps, so that no pass runs between this call's flag and its key.
    QBSynchronizedLock lock(*this);
    record->setBool(QBFileAttributes::DELETE, flag);
    if (flag) {
        m_keys.push_back(record->getKey());
    }
}

std::vector<std::string> CLIBrain::DeleteFileA::getQueuedKeys() {
    QBSynchronizedLock lock(*this);
    return m_keys;
}

void CLIBrain::DeleteFileA::deleteMarkedFiles() {
    QBSynchronizedLock lock(*this);
    std::vector<std::string> kept;
    for (const std::string& key : m_keys) {
        CLIFileCollection::FileRecord record = m_files.getFileAttributes(key);
        // With [a, a], once the first has removed the record, the second finds none and is
        // dropped.
        if (!record || !record->test(QBFileAttributes::DELETE)) {
            continue;
        }
        if (!m_files.removeFile(record, true)) {
            kept.push_back(key);
        }
    }
    // The lock is held since the copying began, so the swap loses no key from setDelete.
    m_keys.swap(kept);
}
