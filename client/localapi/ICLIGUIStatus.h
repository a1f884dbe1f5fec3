// What the local API reads of the user-interface bridge: whether a prompt (licence agreement or
// "enable uploads") is pending, and which URL sets have a save-as dialogue open. The bridge
// implements it; every operation takes the bridge's own lock for its duration only, so the local
// server's thread may call it at any time.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "CLIAccountKey.h"

class ICLIGUIStatus {
public:
    // The prompt kinds.
    static constexpr int PROMPT_EULA = 0;
    static constexpr int PROMPT_ENABLE_UPLOADS = 1;

    virtual ~ICLIGUIStatus() = default;
    // Whether a prompt is pending; its kind into `kind` when it is.
    virtual bool getPromptStatus(int& kind) = 0;
    // Whether the save-as dialogue of the URL set is open.
    virtual bool isSaveAsPending(int64_t urlSetId) = 0;
    // Records that the save-as dialogue of the URL set is being opened (0 is ignored).
    virtual void pushToSaveAsPendingSet(int64_t urlSetId) = 0;
    // The same for a set of whose the call that closed it is (CLIAccountKey::ofCaller: the callers
    // without an account entry together), and how many sets of that key, and of all keys but
    // root's, wait for or show their dialogue: the local API bounds both (the sets' URLs wait in
    // the bridge's queue meanwhile). A bridge that keeps no owners counts none.
    virtual void pushToSaveAsPendingSet(int64_t urlSetId, const CLIAccountKey& /*owner*/) {
        pushToSaveAsPendingSet(urlSetId);
    }
    virtual size_t saveAsPendingOf(const CLIAccountKey& /*owner*/) { return 0; }
    virtual size_t saveAsPendingOfAccounts() { return 0; }
};
