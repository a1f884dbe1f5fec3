// One open download or share of the engine: the working object beside its persisted record. The
// engine keeps one per file key in its table of open files, gives each its share of the send
// budget once a second (onUpdate) and deletes it when it asks to be closed. Its sources reach it
// through ICLISourceFile; the engine closes a source that asked to be destroyed through
// closeSource.
//
// Owned by the download manager; created, updated and destroyed on the download-manager thread
// under its lock; no lock of its own.
#pragma once

#include <cstdint>

#include "CLIDownloadManager.h"
#include "ICLISourceFile.h"

class CLIDownloadManager::File : public ICLISourceFile {
public:
    ~File() override = default;

    // The top-down update with the file's share of the send budget (bytes per second). True asks
    // the engine to delete the file.
    virtual bool onUpdate(int64_t sendBudget) = 0;
    // Removes the source from the file's lists (reuse: hand its connection to the pool first, for
    // a peer source) and deletes it.
    virtual void closeSource(bool reuse, Source* source) = 0;
};
