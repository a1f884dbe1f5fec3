#include "CLIDownloadAskers.h"

#include <algorithm>
#include <limits>
#include <optional>

#include "CLIActAsOwner.h"
#include "CLICaller.h"
#include "CLIFileAttributes.h"
#include "CLIPathChecks.h"
#include "QBGuards.h"
#include "QBJson.h"

namespace {

// The user id a stored number holds; none for anything else (no number, out of range, the one
// no process has).
std::optional<uid_t> askerUidOf(const QBJsonData* stored) {
    if (stored == nullptr || !stored->isNumber()) {
        return std::nullopt;
    }
    const double value = stored->asNumber()->getValue();
    if (!(value >= 0) || value >= static_cast<double>(std::numeric_limits<uid_t>::max()) ||
        value != static_cast<double>(static_cast<uid_t>(value))) {
        return std::nullopt;
    }
    return static_cast<uid_t>(value);
}

}  // namespace

std::vector<uid_t> CLIDownloadAskers::all(CLIFileAttributes& record) {
    QBScopedLock lock(record);
    std::vector<uid_t> askers;
    const QBJsonObject* data = record.getData().getConstJsonObject();
    const QBJsonData* stored = data != nullptr ? data->get(QBFileAttributes::ASKED_BY.toString()) : nullptr;
    const QBJsonArray* array = stored != nullptr ? stored->asArray() : nullptr;
    if (array == nullptr) {
        return askers;
    }
    for (const QBJsonData* element : array->getElements()) {
        const std::optional<uid_t> uid = askerUidOf(element);
        if (uid && std::find(askers.begin(), askers.end(), *uid) == askers.end()) {
            askers.push_back(*uid);
        }
    }
    // (Only the newest count, as note keeps them: a longer array is no record of this version's.)
    if (askers.size() > kMaxAccounts) {
        askers.erase(askers.begin(), askers.end() - static_cast<std::ptrdiff_t>(kMaxAccounts));
    }
    return askers;
}

void CLIDownloadAskers::note(CLIFileAttributes& record, const CLICaller& caller) {
    if (!caller.known() || caller.uid() == 0) {
        return;
    }
    QBScopedLock lock(record);
    std::vector<uid_t> askers = all(record);
    // Asked again by the newest: nothing changes.
    if (!askers.empty() && askers.back() == caller.uid()) {
        return;
    }
    askers.erase(std::remove(askers.begin(), askers.end(), caller.uid()), askers.end());
    askers.push_back(caller.uid());
    if (askers.size() > kMaxAccounts) {
        askers.erase(askers.begin());
    }
    auto* array = new QBJsonArray();
    array->reserve(askers.size());
    for (const uid_t uid : askers) {
        array->append(new QBJsonNumber(static_cast<double>(uid)));
    }
    record.getData().replace(QBFileAttributes::ASKED_BY.toString(), array);
}

bool CLIDownloadAskers::asked(CLIFileAttributes& record, const CLICaller& caller) {
    if (!caller.known()) {
        return false;
    }
    const std::vector<uid_t> askers = all(record);
    if (std::find(askers.begin(), askers.end(), caller.uid()) != askers.end()) {
        return true;
    }
    // (A check of a deletion is no asking: the account that never asked for the download is asked
    // that challenge too.)
    const std::optional<CLIPathChecks::Check> check = CLIPathChecks::of(record, caller.uid());
    return check && !check->forDelete;
}

bool CLIDownloadAskers::hasPart(CLIFileAttributes& record, const CLICaller& caller) {
    if (!caller.known()) {
        return false;
    }
    return caller.uid() == 0 || CLIActAsOwner::isOwner(record, caller) || asked(record, caller);
}
