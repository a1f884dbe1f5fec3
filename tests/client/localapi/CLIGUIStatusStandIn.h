// The user-interface bridge's prompt and save-as state as the tests set it.
#pragma once

#include <cstdint>
#include <set>

#include "ICLIGUIStatus.h"

class CLIGUIStatusStandIn : public ICLIGUIStatus {
public:
    bool getPromptStatus(int& kind) override {
        if (promptKind < 0) {
            return false;
        }
        kind = promptKind;
        return true;
    }
    bool isSaveAsPending(int64_t urlSetId) override { return saveAsPending.count(urlSetId) != 0; }
    void pushToSaveAsPendingSet(int64_t urlSetId) override {
        if (urlSetId != 0) {
            saveAsPending.insert(urlSetId);
        }
    }

    // The kind of the pending prompt; negative for none.
    int promptKind = -1;
    std::set<int64_t> saveAsPending;
};
