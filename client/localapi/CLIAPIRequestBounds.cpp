// The bounds per account at the local API: a call that would take its account beyond what one
// account may make the service hold (CLIAccountBounds) is refused at once, before it creates a
// download or asks a challenge, and nothing changes. The figures are the file collection's
// (CLIAccountLoad), kept as records change: no call looks at every record.
#include "CLIAPIRequest.h"
#include "CLIAccountBounds.h"
#include "CLIActAsOwner.h"
#include "CLICaller.h"
#include "CLIFileAttributes.h"
#include "CLIFileCollection.h"
#include "CLIPathChecks.h"
#include "QBLog.h"

bool CLIAPIRequest::_beyondAccountBounds(const std::string& url, CLIFileAttributes* record,
                                         bool asksChallenge, bool forDelete, std::string& error) {
    const CLICaller& caller = getCaller();
    // A caller whose user id has no entry counts with all such callers (CLICaller::boundedAs).
    const uid_t account = caller.boundedAs();
    if (!caller.known() || !CLIAccountBounds::bounds(account)) {
        return false;
    }
    bool addsDownload = true;
    bool addsChallenge = asksChallenge;
    if (record != nullptr) {
        addsChallenge = asksChallenge && !CLIPathChecks::of(*record, caller.uid());
        addsDownload = !forDelete && !CLIActAsOwner::isOwner(*record, caller);
    }
    std::string refusal = CLIAccountBounds::refusal(m_config, m_files.accountLoad(), account, false,
                                                    addsDownload, addsChallenge);
    // The desktop user's own bound is looked for only where another account's would refuse.
    if (!refusal.empty() && addsDownload && _callerIsDesktopUser()) {
        refusal = CLIAccountBounds::refusal(m_config, m_files.accountLoad(), account, true, addsDownload,
                                            addsChallenge);
    }
    if (refusal.empty()) {
        return false;
    }
    QBLOG(CLI_API_REQUEST, INFO, "Not ", record == nullptr ? "adding" : "asking a challenge for", " '", url,
          "' for ", caller.describe(), ": ", refusal);
    error = refusal;
    return true;
}
