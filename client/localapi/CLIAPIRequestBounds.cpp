// The bounds per account at the local API: a call that would take its account beyond what one
// account may make the service hold (CLIAccountBounds) is refused at once, before it creates a
// download or asks a challenge, and nothing changes. The figures are the file collection's
// (CLIAccountLoad), kept as records change: no call looks at every record. The same goes for
// the bytes a call makes the service keep: a URL beyond its bound is refused for every caller
// (no origin would take it), and the texts and the weight of an account's state as the bounds say.
#include <unistd.h>

#include "CLIAPIRequest.h"
#include "CLIAccountBounds.h"
#include "CLIAccountKey.h"
#include "CLIAccountLoad.h"
#include "CLIActAsOwner.h"
#include "CLICaller.h"
#include "CLIDataFile.h"
#include "CLIFileAttributes.h"
#include "CLIFileCollection.h"
#include "CLIPathChecks.h"
#include "CLIPlacedDownload.h"
#include "QBData.h"
#include "QBFileName.h"
#include "QBJsonObject.h"
#include "QBJsonValues.h"
#include "QBLog.h"
#include "QBString.h"

bool CLIAPIRequest::_beyondAccountBounds(const std::string& url, CLIFileAttributes* record,
                                         bool asksChallenge, bool forDelete, std::string& error) {
    const CLICaller& caller = getCaller();
    // A caller whose user id has no entry counts with all such callers.
    const CLIAccountKey account = CLIAccountKey::ofCaller(caller);
    if (!caller.known() || !account.bounded()) {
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

size_t CLIAPIRequest::_keptTextBytes() const {
    size_t bytes = m_referer.size() + m_requestHead.getValue("User-Agent").size();
    for (const Parameter parameter :
         {ORIGINURL, COOKIESTRING, BASICAUTH, QUERYAUTH, RESUMEURL, RESUMEFILENAME}) {
        for (const std::string& value : getParameterValues(parameter)) {
            bytes += value.size();
        }
    }
    return bytes;
}

bool CLIAPIRequest::_beyondWeightBounds(int64_t adding, std::string& error) {
    const CLICaller& caller = getCaller();
    // (A caller whose user id has no entry weighs with all such callers, as its downloads count.)
    return caller.known() && _beyondWeightBounds(adding, error, CLIAccountKey::ofCaller(caller));
}

bool CLIAPIRequest::_beyondWeightBounds(int64_t adding, std::string& error, const CLIAccountKey& whose) {
    const std::string refusal =
        CLIAccountBounds::weightRefusalOf(m_config, m_files.accountLoad(), whose, adding);
    if (refusal.empty()) {
        return false;
    }
    error = refusal;
    return true;
}

bool CLIAPIRequest::_beyondKeptBytes(const std::string& url, const std::string& path,
                                     CLIFileAttributes* record, std::string& error) {
    std::string refusal = CLIAccountBounds::urlRefusal(m_config, url.size());
    const CLICaller& caller = getCaller();
    const bool bounded = caller.known() && CLIAccountKey::ofCaller(caller).bounded();
    if (refusal.empty() && bounded) {
        // A download's cookies are merged with those it has: the sum is what it may come to.
        size_t texts = url.size() + path.size() + _keptTextBytes();
        const std::string cookies =
            record != nullptr ? record->getString(QBFileAttributes::COOKIE_STRING) : "";
        texts += cookies.size();
        refusal = CLIAccountBounds::textRefusal(m_config, texts);
        // The texts the call makes the record keep, under the record's own names, with the name
        // the record takes from the URL and the path its file will have (a cache download's in
        // the cache): weighed as the record will be, at run time and at the next start alike.
        QBJsonObject made;
        const auto keep = [&made](const QBJsonDictionary::StringKey& key, const std::string& value) {
            if (!value.empty()) {
                made.set(key.toString(), new QBJsonString(value));
            }
        };
        const auto joined = [this](Parameter parameter) {
            std::string all;
            for (const std::string& value : getParameterValues(parameter)) {
                all += value;
            }
            return all;
        };
        const std::string name = QBFileNameFromUrl(url);
        keep(QBFileAttributes::URL, url);
        keep(QBFileAttributes::ORIGIN_URL,
             getParameter(ORIGINURL) != url ? joined(ORIGINURL) : std::string());
        keep(QBFileAttributes::NAME, name);
        keep(QBFileAttributes::PATH,
             !path.empty() ? path : _cachePath() + "/" + std::to_string(m_customerId) + "/" + name);
        keep(QBFileAttributes::REFERER, m_referer);
        keep(QBFileAttributes::APP_NAME, m_requestHead.getValue("User-Agent"));
        // The cookies as the record keeps them: merged, one "; " between two.
        const std::string keptCookies =
            record != nullptr ? record->getString(QBFileAttributes::COOKIE_STRING) : "";
        const std::string madeCookies =
            hasParameter(COOKIESTRING)
                ? CLIFileAttributes::mergedCookies(keptCookies, getParameter(COOKIESTRING))
                : keptCookies;
        keep(QBFileAttributes::COOKIE_STRING, record == nullptr ? madeCookies : std::string());
        keep(QBFileAttributes::BASIC_AUTH, joined(BASICAUTH));
        keep(QBFileAttributes::QUERY_AUTH, joined(QUERYAUTH));
        keep(QBFileAttributes::RESUME_URL, joined(RESUMEURL));
        if (hasParameter(RESUMEURL)) {
            const std::string resumeName = hasSingleParameter(RESUMEFILENAME)
                                               ? QBSanitizeFileName(getSingleParameter(RESUMEFILENAME))
                                               : "";
            keep(QBFileAttributes::RESUME_FILENAME, resumeName.empty() ? name : resumeName);
        }
        keep(QBFileAttributes::API_VERSION, hasParameter(APIVERSION) ? getSingleParameter(APIVERSION) : "");
        // A new download weighs what it keeps; one that exists grows by the cookies it takes and
        // by each text of the call's that is longer than the one it replaces.
        int64_t adding = CLIAccountBounds::recordWeight(made);
        const bool remade = record != nullptr && _remakesOthersRecord(*record, path);
        if (remade) {
            // Made anew for this caller, whose it is then: it weighs as a new download, with the
            // call's cookies alone.
            made.erase(QBFileAttributes::COOKIE_STRING.toString());
            keep(QBFileAttributes::COOKIE_STRING,
                 hasParameter(COOKIESTRING) ? CLIFileAttributes::mergedCookies("", getParameter(COOKIESTRING))
                                            : std::string());
            adding = CLIAccountBounds::recordWeight(made);
        } else if (record != nullptr && _isAnotherAccounts(*record)) {
            // Another account's download keeps no text of the call (_keepsCallersTexts): the call
            // adds nothing to it.
            adding = 0;
        } else if (record != nullptr) {
            size_t growth =
                madeCookies.size() > keptCookies.size() ? madeCookies.size() - keptCookies.size() : 0;
            for (const QBJsonDictionary::StringKey* key :
                 {&QBFileAttributes::REFERER, &QBFileAttributes::APP_NAME, &QBFileAttributes::BASIC_AUTH,
                  &QBFileAttributes::QUERY_AUTH, &QBFileAttributes::RESUME_URL,
                  &QBFileAttributes::RESUME_FILENAME, &QBFileAttributes::API_VERSION}) {
                const QBJsonData* value = made.get(key->toString());
                const size_t now = record->getString(*key).size();
                const size_t then = value != nullptr && value->asString() != nullptr
                                        ? value->asString()->getValue().size()
                                        : 0;
                growth += then > now ? then - now : 0;
            }
            adding = CLIAccountBounds::recordWeight(growth) - CLIAccountBounds::kRecordBaseBytes;
        }
        if (refusal.empty()) {
            _beyondWeightBounds(adding, refusal);
        }
    }
    if (refusal.empty()) {
        return false;
    }
    QBLOG(CLI_API_REQUEST, INFO, "Not downloading '", QBUtf8Cut(url, 200), url.size() > 200 ? "...'" : "'",
          " for ", caller.describe(), ": ", refusal);
    error = refusal;
    return true;
}

bool CLIAPIRequest::_remakesOthersRecord(CLIFileAttributes& record, const std::string& path) {
    // The caller's own download weighs for it already; another account's placed download is never
    // reset by this call (downloadUrl refuses it, changing nothing).
    const bool others = _isAnotherAccounts(record) || !CLIActAsOwner::hasOwner(record);
    if (!others || _keptFromCaller(record)) {
        return false;
    }
    if (hasParameter(RESETDOWNLOAD) || (!path.empty() && CLIPlacedDownload::withoutOwner(record, _cachePath()))) {
        return true;
    }
    // Its file gone, as the caller sees it (resetIfFileMissing, under the record's lock).
    const CLICaller::Scope acting(getCaller());
    QBScopedLock lock(record);
    return !record.getString(QBFileAttributes::PATH).empty() && !record.test(QBFileAttributes::DELETE) &&
           CLIDataFile(record).isGone();
}

std::string CLIAPIRequest::_takeRefusal(CLIFileAttributes& record) {
    return CLIAccountBounds::takeRefusal(m_config, m_files.accountLoad(), getCaller(), record);
}

CLIPathChecks::MayTake CLIAPIRequest::_mayTake(CLIFileAttributes& record) {
    return [this, &record](const CLICaller& caller) {
        return CLIAccountBounds::takeRefusal(m_config, m_files.accountLoad(), caller, record).empty();
    };
}
