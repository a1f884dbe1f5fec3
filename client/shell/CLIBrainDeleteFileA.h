// The deferred-deletion list of the housekeeping thread: file keys of records flagged "delete",
// in the order they were flagged (a key may appear more than once). The brain's pass removes
// each record, with its data and integrity files, once no one but the collection holds it.
// Records are never deleted from another thread directly: they are flagged and queued here.
//
// Any thread calls setDelete; the pass runs on the thread "CLIBrain". Both hold the list's own
// mutex; lock order: the list, then the collection, then a record. Messages go to CLI_BRAIN.
#pragma once

#include <string>
#include <vector>

#include "CLIBrain.h"
#include "QBSynchronizedObject.h"

class CLIBrain::DeleteFileA : public QBSynchronizedObject {
public:
    // Borrowed. Queues again every record that a previous run flagged "delete".
    explicit DeleteFileA(CLIFileCollection& files);
    ~DeleteFileA() override;

    // flag set: the record's "delete" = true and its key joins the list; flag clear: "delete" =
    // false (the key stays and is dropped at the next pass). A null record does nothing.
    void setDelete(const FileRecord& record, bool flag);
    // Removes, in list order, every listed record that is still flagged; a record still in use
    // keeps its key for the next pass, every other key is dropped.
    void deleteMarkedFiles();
    // The keys waiting, in order.
    std::vector<std::string> getQueuedKeys();

private:
    CLIFileCollection& m_files;
    std::vector<std::string> m_keys;
};
