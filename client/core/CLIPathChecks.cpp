#include "CLIPathChecks.h"

#include <algorithm>
#include <limits>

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

// The check an element holds; false for anything else (no object, no user id in range, no token).
bool readCheck(const QBJsonData* element, CLIPathChecks::Check& check) {
    const QBJsonObject* object = element != nullptr ? element->asObject() : nullptr;
    const QBJsonData* uid = object != nullptr ? object->get(kUid) : nullptr;
    if (uid == nullptr || !uid->isNumber()) {
        return false;
    }
    const double value = uid->asNumber()->getValue();
    if (!(value >= 0) || value >= static_cast<double>(std::numeric_limits<uid_t>::max()) ||
        value != static_cast<double>(static_cast<uid_t>(value))) {
        return false;
    }
    check.uid = static_cast<uid_t>(value);
    check.token = textOf(*object, kToken);
    check.asked = textOf(*object, kAsked);
    check.checkPath = textOf(*object, kCheckPath);
    check.dotPart = flagOf(*object, kDotPart, true);
    check.forDelete = flagOf(*object, kForDelete, false);
    const QBJsonData* askedAt = object->get(kAskedAt);
    check.askedAt = askedAt != nullptr && askedAt->isNumber() ? QBJsonNumberToInt64(askedAt->asNumber()->getValue()) : 0;
    return !check.token.empty();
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
    QBScopedLock lock(record);
    const QBJsonObject* data = record.getData().getConstJsonObject();
    const QBJsonData* stored =
        data != nullptr ? data->get(QBFileAttributes::PENDING_CHECKS.toString()) : nullptr;
    const QBJsonArray* array = stored != nullptr ? stored->asArray() : nullptr;
    if (array == nullptr) {
        return checks;
    }
    const int64_t now = pathCheckNowSeconds();
    for (const QBJsonData* element : array->getElements()) {
        Check check;
        if (readCheck(element, check) && !pathCheckExpired(check.askedAt, now)) {
            checks.push_back(std::move(check));
        }
    }
    return checks;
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
    std::vector<Check> checks = all(record);
    checks.erase(
        std::remove_if(checks.begin(), checks.end(), [&](const Check& old) { return old.uid == check.uid; }),
        checks.end());
    while (checks.size() >= kMaxAccounts) {
        checks.erase(checks.begin());
    }
    checks.push_back(check);
    _store(record, checks);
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
    const std::vector<Check> checks = all(record);
    if (array != nullptr && array->size() == checks.size()) {
        return false;
    }
    _store(record, checks);
    return true;
}

void CLIPathChecks::_store(CLIFileAttributes& record, const std::vector<Check>& checks) {
    // Each account's pending checks are counted across records (CLIAccountLoad).
    if (checks.empty()) {
        record.erase(QBFileAttributes::PENDING_CHECKS);
        record.accountLoadChanged();
        return;
    }
    auto* array = new QBJsonArray();
    array->reserve(checks.size());
    for (const Check& check : checks) {
        array->append(writeCheck(check));
    }
    record.getData().replace(QBFileAttributes::PENDING_CHECKS.toString(), array);
    record.accountLoadChanged();
}
