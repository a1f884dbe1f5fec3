#include "CLIPathChecks.h"

#include <algorithm>
#include <limits>
#include <optional>

#include "CLIAccountKey.h"
#include "CLIActAsOwner.h"
#include "CLIFileAttributes.h"
#include "QBGuards.h"
#include "QBJson.h"
#include "QBTimeClock.h"

namespace {

const std::string kUid = "uid";
const std::string kToken = "token";
const std::string kAsked = "asked";
const std::string kCheckPath = "checkPath";
const std::string kDotPart = "dotPart";
const std::string kForDelete = "forDelete";
const std::string kAskedAt = "askedAt";
// A note that the account's check was voided for the cache: its "askedAt" is when.
const std::string kVoidedForCache = "voidedForCache";
// The note that calls without a path wait for the proofs in the making: its "askedAt" is when the
// first of them came, its "waiters" whose calls wait (a user id each, null for a caller whose
// account is not known).
const std::string kCacheWanted = "cacheWanted";
const std::string kWaiters = "waiters";

int64_t pathCheckNowSeconds() {
    return QBGetTimeUsec() / 1000000;
}

// Whether a check asked then is void now: unanswered for its lifetime (or asked that far ahead).
bool pathCheckExpired(int64_t askedAt, int64_t now) {
    return askedAt <= 0 || now - askedAt > CLIPathChecks::LIFETIME_SECONDS ||
           askedAt - now > CLIPathChecks::LIFETIME_SECONDS;
}

std::string textOf(const QBJsonObject& object, const std::string& name) {
    const QBJsonData* value = object.get(name);
    return value != nullptr && value->isString() ? value->asString()->getValue() : std::string();
}

bool flagOf(const QBJsonObject& object, const std::string& name, bool absent) {
    const QBJsonData* value = object.get(name);
    return value != nullptr && value->isBool() ? value->asBool()->getValue() : absent;
}

// The user id a stored number holds; none for anything else (no number, out of range).
std::optional<uid_t> uidOf(const QBJsonData* stored) {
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

// Whether the two are the same caller: the same user id, or both unknown.
bool sameCaller(const CLICaller& a, const CLICaller& b) {
    return a.known() == b.known() && (!a.known() || a.uid() == b.uid());
}

// The callers a note of waiting calls names, each once and at most kMaxAccounts of them (what is
// no caller is skipped).
std::vector<CLICaller> waitersOf(const QBJsonObject& object) {
    std::vector<CLICaller> waiters;
    const QBJsonData* stored = object.get(kWaiters);
    const QBJsonArray* array = stored != nullptr ? stored->asArray() : nullptr;
    if (array == nullptr) {
        return waiters;
    }
    for (const QBJsonData* element : array->getElements()) {
        const std::optional<uid_t> uid = uidOf(element);
        if ((!uid && (element == nullptr || !element->isNull())) ||
            waiters.size() >= CLIPathChecks::kMaxAccounts) {
            continue;
        }
        const CLICaller caller = uid ? CLICaller::ofUser(*uid) : CLICaller();
        if (std::none_of(waiters.begin(), waiters.end(),
                         [&](const CLICaller& old) { return sameCaller(old, caller); })) {
            waiters.push_back(caller);
        }
    }
    return waiters;
}

// The check (or note) an element holds; false for anything else (no object, no user id in range, a
// check without a token). A note of waiting calls gives its callers to waiters.
bool readCheck(const QBJsonData* element, CLIPathChecks::Check& check, bool& note, bool& cacheWanted,
               std::vector<CLICaller>& waiters) {
    const QBJsonObject* object = element != nullptr ? element->asObject() : nullptr;
    cacheWanted = object != nullptr && flagOf(*object, kCacheWanted, false);
    if (cacheWanted) {
        const QBJsonData* at = object->get(kAskedAt);
        check.askedAt = at != nullptr && at->isNumber() ? QBJsonNumberToInt64(at->asNumber()->getValue()) : 0;
        waiters = waitersOf(*object);
        return true;
    }
    const std::optional<uid_t> uid = object != nullptr ? uidOf(object->get(kUid)) : std::nullopt;
    if (!uid) {
        return false;
    }
    check.uid = *uid;
    check.token = textOf(*object, kToken);
    check.asked = textOf(*object, kAsked);
    check.checkPath = textOf(*object, kCheckPath);
    check.dotPart = flagOf(*object, kDotPart, true);
    check.forDelete = flagOf(*object, kForDelete, false);
    const QBJsonData* askedAt = object->get(kAskedAt);
    check.askedAt = askedAt != nullptr && askedAt->isNumber() ? QBJsonNumberToInt64(askedAt->asNumber()->getValue()) : 0;
    note = flagOf(*object, kVoidedForCache, false);
    return note || !check.token.empty();
}

QBJsonObject* writeNote(const CLIPathChecks::Check& note) {
    auto* object = new QBJsonObject();
    object->set(kUid, new QBJsonNumber(static_cast<double>(note.uid)));
    object->set(kVoidedForCache, new QBJsonBool(true));
    object->set(kAsked, new QBJsonString(note.asked));
    object->set(kAskedAt, new QBJsonNumber(static_cast<double>(note.askedAt)));
    return object;
}

QBJsonObject* writeCacheWanted(int64_t at, const std::vector<CLICaller>& waiters) {
    auto* object = new QBJsonObject();
    object->set(kCacheWanted, new QBJsonBool(true));
    object->set(kAskedAt, new QBJsonNumber(static_cast<double>(at)));
    if (!waiters.empty()) {
        auto* array = new QBJsonArray();
        array->reserve(waiters.size());
        for (const CLICaller& waiter : waiters) {
            if (waiter.known()) {
                array->append(new QBJsonNumber(static_cast<double>(waiter.uid())));
            } else {
                array->append(new QBJsonNull());
            }
        }
        object->set(kWaiters, array);
    }
    return object;
}

QBJsonObject* writeCheck(const CLIPathChecks::Check& check) {
    auto* object = new QBJsonObject();
    object->set(kUid, new QBJsonNumber(static_cast<double>(check.uid)));
    object->set(kToken, new QBJsonString(check.token));
    object->set(kAsked, new QBJsonString(check.asked));
    object->set(kCheckPath, new QBJsonString(check.checkPath));
    object->set(kDotPart, new QBJsonBool(check.dotPart));
    object->set(kForDelete, new QBJsonBool(check.forDelete));
    object->set(kAskedAt, new QBJsonNumber(static_cast<double>(check.askedAt)));
    return object;
}

}  // namespace

std::vector<CLIPathChecks::Check> CLIPathChecks::all(CLIFileAttributes& record) {
    std::vector<Check> checks;
    _read(record, &checks, nullptr);
    return checks;
}

void CLIPathChecks::_read(CLIFileAttributes& record, std::vector<Check>* checks, Kept* kept) {
    QBScopedLock lock(record);
    const QBJsonObject* data = record.getData().getConstJsonObject();
    const QBJsonData* stored =
        data != nullptr ? data->get(QBFileAttributes::PENDING_CHECKS.toString()) : nullptr;
    const QBJsonArray* array = stored != nullptr ? stored->asArray() : nullptr;
    if (array == nullptr) {
        return;
    }
    const int64_t now = pathCheckNowSeconds();
    for (const QBJsonData* element : array->getElements()) {
        Check check;
        bool note = false;
        bool cacheWanted = false;
        std::vector<CLICaller> waiters;
        if (!readCheck(element, check, note, cacheWanted, waiters) || pathCheckExpired(check.askedAt, now)) {
            continue;
        }
        if (cacheWanted) {
            if (kept != nullptr) {
                kept->cacheWantedAt = check.askedAt;
                kept->waiters = std::move(waiters);
            }
            continue;
        }
        if (note ? kept != nullptr : checks != nullptr) {
            (note ? kept->notes : *checks).push_back(std::move(check));
        }
    }
}

std::optional<CLIPathChecks::Check> CLIPathChecks::of(CLIFileAttributes& record, uid_t uid) {
    for (Check& check : all(record)) {
        if (check.uid == uid) {
            return std::move(check);
        }
    }
    return std::nullopt;
}

void CLIPathChecks::put(CLIFileAttributes& record, const Check& asked) {
    Check check = asked;
    check.askedAt = pathCheckNowSeconds();
    QBScopedLock lock(record);
    std::vector<Check> checks;
    Kept kept;
    _read(record, &checks, &kept);
    const auto ofAccount = [&](const Check& old) { return old.uid == check.uid; };
    checks.erase(std::remove_if(checks.begin(), checks.end(), ofAccount), checks.end());
    // A new check of the account is what its next call answers: its note has said what it had to.
    kept.notes.erase(std::remove_if(kept.notes.begin(), kept.notes.end(), ofAccount), kept.notes.end());
    while (checks.size() >= kMaxAccounts) {
        checks.erase(checks.begin());
    }
    checks.push_back(check);
    _storeAll(record, checks, kept);
}

bool CLIPathChecks::remove(CLIFileAttributes& record, uid_t uid) {
    QBScopedLock lock(record);
    std::vector<Check> checks = all(record);
    const size_t before = checks.size();
    checks.erase(
        std::remove_if(checks.begin(), checks.end(), [&](const Check& old) { return old.uid == uid; }),
        checks.end());
    if (checks.size() == before) {
        return false;
    }
    _store(record, checks);
    return true;
}

size_t CLIPathChecks::removeAll(CLIFileAttributes& record, bool forDelete) {
    QBScopedLock lock(record);
    std::vector<Check> checks = all(record);
    const size_t before = checks.size();
    checks.erase(std::remove_if(checks.begin(), checks.end(),
                                [&](const Check& old) { return old.forDelete == forDelete; }),
                 checks.end());
    if (checks.size() != before) {
        _store(record, checks);
    }
    return before - checks.size();
}

bool CLIPathChecks::anyPending(CLIFileAttributes& record, bool forDelete) {
    const std::vector<Check> checks = all(record);
    return std::any_of(checks.begin(), checks.end(),
                       [&](const Check& check) { return check.forDelete == forDelete; });
}

bool CLIPathChecks::dropVoid(CLIFileAttributes& record) {
    QBScopedLock lock(record);
    const QBJsonObject* data = record.getData().getConstJsonObject();
    const QBJsonData* stored =
        data != nullptr ? data->get(QBFileAttributes::PENDING_CHECKS.toString()) : nullptr;
    if (stored == nullptr) {
        return false;
    }
    const QBJsonArray* array = stored->asArray();
    std::vector<Check> checks;
    Kept kept;
    _read(record, &checks, &kept);
    if (array != nullptr && array->size() == checks.size() + kept.notes.size() + (kept.cacheWantedAt != 0 ? 1 : 0)) {
        return false;
    }
    _storeAll(record, checks, kept);
    return true;
}

bool CLIPathChecks::anyInTheMaking(CLIFileAttributes& record, int64_t waitSeconds) {
    if (waitSeconds < 1) {
        return false;
    }
    const int64_t now = pathCheckNowSeconds();
    QBScopedLock lock(record);
    std::vector<Check> checks;
    Kept kept;
    _read(record, &checks, &kept);
    // A call without a path waits no longer than the bound from the first such call on, however
    // often an account asks a new check meanwhile (each new one would start the wait over).
    if (kept.cacheWantedAt != 0 && now - kept.cacheWantedAt > waitSeconds) {
        return false;
    }
    // (A check asked ahead of the clock, after the clock was put back, counts as just asked.)
    return std::any_of(checks.begin(), checks.end(), [&](const Check& check) {
        return !check.forDelete && now - check.askedAt <= waitSeconds;
    });
}

size_t CLIPathChecks::voidForCache(CLIFileAttributes& record) {
    QBScopedLock lock(record);
    std::vector<Check> checks;
    Kept kept;
    _read(record, &checks, &kept);
    std::vector<Check>& notes = kept.notes;
    const int64_t now = pathCheckNowSeconds();
    size_t voided = 0;
    for (auto check = checks.begin(); check != checks.end();) {
        if (check->forDelete) {
            ++check;
            continue;
        }
        notes.erase(std::remove_if(notes.begin(), notes.end(),
                                   [&](const Check& old) { return old.uid == check->uid; }),
                    notes.end());
        while (notes.size() >= kMaxAccounts) {
            notes.erase(notes.begin());
        }
        Check note;
        note.uid = check->uid;
        note.asked = check->asked;
        note.askedAt = now;
        notes.push_back(std::move(note));
        check = checks.erase(check);
        ++voided;
    }
    // The download goes into the cache: no call waits for it any more.
    if (voided > 0 || kept.cacheWantedAt != 0) {
        kept.cacheWantedAt = 0;
        kept.waiters.clear();
        _storeAll(record, checks, kept);
    }
    return voided;
}

std::optional<CLIPathChecks::Check> CLIPathChecks::takeVoidedNote(CLIFileAttributes& record, uid_t uid) {
    QBScopedLock lock(record);
    std::vector<Check> checks;
    Kept kept;
    _read(record, &checks, &kept);
    const auto found =
        std::find_if(kept.notes.begin(), kept.notes.end(), [&](const Check& note) { return note.uid == uid; });
    if (found == kept.notes.end()) {
        return std::nullopt;
    }
    Check taken = std::move(*found);
    kept.notes.erase(found);
    _storeAll(record, checks, kept);
    return taken;
}

void CLIPathChecks::markCacheWanted(CLIFileAttributes& record, const CLICaller& caller) {
    QBScopedLock lock(record);
    std::vector<Check> checks;
    Kept kept;
    _read(record, &checks, &kept);
    // The first call that waits is the one noted: the wait counts from it (and calls that come
    // often change the record no more). Each caller is named once, the first ones while there is
    // room: the first of them owns the download, and each starts it in its own turn.
    const int64_t now = pathCheckNowSeconds();
    const bool noted = kept.cacheWantedAt != 0 && kept.cacheWantedAt <= now;
    const bool named = std::any_of(kept.waiters.begin(), kept.waiters.end(),
                                   [&](const CLICaller& old) { return sameCaller(old, caller); });
    const bool adds = !named && kept.waiters.size() < kMaxAccounts;
    if (noted && !adds) {
        return;
    }
    if (!noted) {
        kept.cacheWantedAt = now;
    }
    if (adds) {
        kept.waiters.push_back(caller);
    }
    _storeAll(record, checks, kept);
}

bool CLIPathChecks::cacheWanted(CLIFileAttributes& record) {
    return cacheWaiting(record).has_value();
}

std::optional<CLIPathChecks::Waiting> CLIPathChecks::cacheWaiting(CLIFileAttributes& record) {
    Kept kept;
    _read(record, nullptr, &kept);
    if (kept.cacheWantedAt == 0) {
        return std::nullopt;
    }
    return Waiting{kept.cacheWantedAt, std::move(kept.waiters)};
}

void CLIPathChecks::clearCacheWanted(CLIFileAttributes& record) {
    QBScopedLock lock(record);
    std::vector<Check> checks;
    Kept kept;
    _read(record, &checks, &kept);
    if (kept.cacheWantedAt != 0) {
        kept.cacheWantedAt = 0;
        kept.waiters.clear();
        _storeAll(record, checks, kept);
    }
}

void CLIPathChecks::keepCacheWaiting(CLIFileAttributes& record, const Waiting& waiting) {
    QBScopedLock lock(record);
    std::vector<Check> checks;
    Kept kept;
    _read(record, &checks, &kept);
    kept.cacheWantedAt = waiting.since;
    kept.waiters = waiting.callers;
    if (kept.waiters.size() > kMaxAccounts) {
        kept.waiters.resize(kMaxAccounts);
    }
    _storeAll(record, checks, kept);
}

std::optional<CLIPathChecks::IntoCache> CLIPathChecks::intoCache(CLIFileAttributes& record,
                                                                 int64_t waitSeconds, const CLICaller* taker,
                                                                 const MayTake& mayTake) {
    QBScopedLock lock(record);
    const std::optional<Waiting> waiting = cacheWaiting(record);
    if (!waiting && taker == nullptr) {
        return std::nullopt;
    }
    if (!undecided(record) || record.test(QBFileAttributes::DELETE)) {
        clearCacheWanted(record);
        return std::nullopt;
    }
    if (anyInTheMaking(record, waitSeconds)) {
        return std::nullopt;
    }
    // (A check an earlier version kept names a path too, and no account: it answers nobody.)
    if (!record.getString(QBFileAttributes::CHECK_TOKEN).empty()) {
        record.erase(QBFileAttributes::CHECK_TOKEN);
        record.erase(QBFileAttributes::CHECK_PATH);
        record.erase(QBFileAttributes::CHECK_FOR_DELETE);
    }
    IntoCache taken;
    if (waiting) {
        taken.waiters = waiting->callers;
    }
    // (It clears the note too.)
    taken.voided = voidForCache(record);
    // The path it goes to is the cache's: no ".part" name, as for any download into the cache.
    record.erase(QBFileAttributes::USE_DOT_PART);
    record.setBool(QBFileAttributes::VALID_PATH, true);
    for (const CLICaller& waiter : taken.waiters) {
        const uid_t turn = waiter.boundedAs();
        if (std::find(taken.turns.begin(), taken.turns.end(), turn) == taken.turns.end()) {
            taken.turns.push_back(turn);
        }
    }
    // The download is the account's whose call first waited for it (else the taker's): no longer
    // the account's whose path it was to go to, which may have done no more than ask.
    if (const std::optional<CLICaller> heir = _heir(record, taken.waiters, taker, mayTake)) {
        CLIActAsOwner::setOwner(record, *heir);
    }
    return taken;
}

bool CLIPathChecks::undecided(CLIFileAttributes& record) {
    QBScopedLock lock(record);
    const bool unownedCheck = !record.getString(QBFileAttributes::CHECK_TOKEN).empty();
    return record.getString(QBFileAttributes::PATH).empty() && !record.test(QBFileAttributes::VALID_PATH) &&
           (record.getString(QBFileAttributes::CHECK_PATH).empty() || unownedCheck);
}

bool CLIPathChecks::withdraw(CLIFileAttributes& record, const CLICaller& caller, const MayTake& mayTake,
                             bool* noPart) {
    QBScopedLock lock(record);
    if (noPart != nullptr) {
        *noPart = false;
    }
    if (!undecided(record) || record.test(QBFileAttributes::DELETE)) {
        return false;
    }
    std::vector<Check> checks;
    Kept kept;
    _read(record, &checks, &kept);
    if (kept.cacheWantedAt == 0) {
        return false;
    }
    std::vector<CLICaller> others;
    for (const CLICaller& waiter : kept.waiters) {
        if (!sameCaller(waiter, caller)) {
            others.push_back(waiter);
        }
    }
    // (A note an earlier version kept names no caller: some caller's call waits all the same.)
    if (others.empty() && !kept.waiters.empty()) {
        return false;
    }
    const size_t checksBefore = checks.size();
    if (caller.known()) {
        checks.erase(std::remove_if(checks.begin(), checks.end(),
                                    [&](const Check& check) { return check.uid == caller.uid(); }),
                     checks.end());
    }
    // A caller that neither waits, nor proves, nor owns the download has no part in it to withdraw:
    // its call acts as it would without the wait.
    const bool waited = others.size() != kept.waiters.size();
    const bool owned = CLIActAsOwner::isOwner(record, caller);

    if (!waited && !owned && checks.size() == checksBefore) {
        if (noPart != nullptr) {
            *noPart = true;
        }
        return false;
    }
    kept.waiters = others;
    _storeAll(record, checks, kept);
    if (owned) {
        if (const std::optional<CLICaller> heir = _heir(record, others, nullptr, mayTake)) {
            CLIActAsOwner::setOwner(record, *heir);
        }
    }
    return true;
}

std::optional<CLICaller> CLIPathChecks::_heir(CLIFileAttributes& record,
                                              const std::vector<CLICaller>& waiters, const CLICaller* taker,
                                              const MayTake& mayTake) {
    std::vector<CLICaller> candidates;
    for (const CLICaller& waiter : waiters) {
        if (waiter.known()) {
            candidates.push_back(waiter);
        }
    }
    if (taker != nullptr && taker->known() &&
        std::none_of(candidates.begin(), candidates.end(),
                     [&](const CLICaller& candidate) { return sameCaller(candidate, *taker); })) {
        candidates.push_back(*taker);
    }
    if (candidates.empty()) {
        return std::nullopt;
    }
    // Each of them was within its bounds when its call came; one that went beyond them since is
    // passed over while another is within.
    for (const CLICaller& candidate : candidates) {
        if (!mayTake || mayTake(candidate)) {
            return candidate;
        }
    }
    // None is: the first still takes a download that counts in an account's bounds already (the
    // handover moves it from one account's figures to another's and adds nothing to what callers
    // hold together; the account beyond its bounds is refused its further downloads, and waits,
    // until it is back within them). One of root's, or of nobody's, stays so: handed over, it
    // would add to the bounded figures.
    const CLIAccountKey owner = CLIAccountKey::ofOwner(record);
    if (owner.kind() == CLIAccountKey::Kind::NO_OWNER || !owner.bounded()) {
        return std::nullopt;
    }
    return candidates.front();
}

void CLIPathChecks::_store(CLIFileAttributes& record, const std::vector<Check>& checks) {
    QBScopedLock lock(record);
    Kept kept;
    _read(record, nullptr, &kept);
    _storeAll(record, checks, kept);
}

void CLIPathChecks::_storeAll(CLIFileAttributes& record, const std::vector<Check>& checks, const Kept& kept) {
    const std::vector<Check>& notes = kept.notes;
    // Each account's pending checks are counted across records (CLIAccountLoad).
    if (checks.empty() && notes.empty() && kept.cacheWantedAt == 0) {
        record.erase(QBFileAttributes::PENDING_CHECKS);
        record.accountLoadChanged();
        return;
    }
    auto* array = new QBJsonArray();
    array->reserve(checks.size() + notes.size());
    for (const Check& check : checks) {
        array->append(writeCheck(check));
    }
    for (const Check& note : notes) {
        array->append(writeNote(note));
    }
    if (kept.cacheWantedAt != 0) {
        array->append(writeCacheWanted(kept.cacheWantedAt, kept.waiters));
    }
    record.getData().replace(QBFileAttributes::PENDING_CHECKS.toString(), array);
    record.accountLoadChanged();
}
