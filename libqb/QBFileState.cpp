/*
 * Creates the fixed download states as static objects and finds them again by name. Constructing a
 * QBFileState also enters its address in one shared map, and getInstance searches that map, so a
 * lookup gives the same object that the static member names. Each state also refers to an external
 * state, whose name getExternalFileState passes on. Lookups by name depend on the static
 * initialization of this file having run.
 */
#include "QBFileState.h"

#include <unordered_map>
#include <utility>

#include "QBLog.h"

namespace {

using StatusValue = QBFileState::StatusValue;

// Name to state; filled while the states are constructed, only read afterwards.
std::unordered_map<std::string, const QBFileState*>& stateRegistry() {
    // Built on the first call, at the latest the one from the first state's constructor, so the
    // map exists before anything is inserted, whatever the order of static initialization.
    static std::unordered_map<std::string, const QBFileState*> registry;
    return registry;
}

}  // namespace

QBExternalFileState::QBExternalFileState(std::string name) : QBEnumeration(std::move(name)) {}

const QBExternalFileState QBExternalFileState::S_NONE("");
const QBExternalFileState QBExternalFileState::S_WAITING("WAITING");
const QBExternalFileState QBExternalFileState::S_DOWNLOADING("DOWNLOADING");
const QBExternalFileState QBExternalFileState::S_PAUSED("PAUSED");
const QBExternalFileState QBExternalFileState::S_COMPLETE("COMPLETE");
const QBExternalFileState QBExternalFileState::S_INSUFFICIENT_DISK_SPACE("INSUFFICIENTDISKSPACE");
const QBExternalFileState QBExternalFileState::S_DISCONNECTED("DISCONNECTED");
const QBExternalFileState QBExternalFileState::S_NOT_FOUND("NOTFOUND");
const QBExternalFileState QBExternalFileState::S_MOVING("MOVING");
const QBExternalFileState QBExternalFileState::S_FORBIDDEN("FORBIDDEN");

QBFileState::QBFileState(std::string name, const QBExternalFileState& external,
                         const StatusValue* downloadStatisticsStatus)
    : QBEnumeration(std::move(name)),
      m_external(external),
      m_downloadStatisticsStatus(downloadStatisticsStatus) {
    // The map keeps the object's address, so a state must stay where it was constructed. A second
    // state with the same name would replace the first in lookups, so names must be unique.
    stateRegistry().insert_or_assign(toString(), this);
}

// The status values are static objects of another source file; only their addresses are kept here,
// so their construction order does not matter.
const QBFileState QBFileState::S_UNKNOWN("UNKNOWN", QBExternalFileState::S_NONE, nullptr);
const QBFileState QBFileState::S_SEARCHING("SEARCHING", QBExternalFileState::S_NONE, nullptr);
const QBFileState QBFileState::S_WAITING("WAITING", QBExternalFileState::S_WAITING, nullptr);
const QBFileState QBFileState::S_DOWNLOADING("DOWNLOADING", QBExternalFileState::S_DOWNLOADING,
                                             &StatusValue::DOWNLOADING);
const QBFileState QBFileState::S_PAUSED("PAUSED", QBExternalFileState::S_PAUSED, &StatusValue::PAUSED);
const QBFileState QBFileState::S_COMPLETE("COMPLETE", QBExternalFileState::S_COMPLETE,
                                          &StatusValue::COMPLETE);
// The registered name has no underscores: getInstance("INSUFFICIENTDISKSPACE") finds this state,
// while "INSUFFICIENT_DISK_SPACE" gives S_UNKNOWN.
const QBFileState QBFileState::S_INSUFFICIENT_DISK_SPACE("INSUFFICIENTDISKSPACE",
                                                         QBExternalFileState::S_INSUFFICIENT_DISK_SPACE,
                                                         nullptr);
const QBFileState QBFileState::S_DISCONNECTED("DISCONNECTED", QBExternalFileState::S_DISCONNECTED,
                                              &StatusValue::DISCONNECTED);
const QBFileState QBFileState::S_NOT_FOUND("NOTFOUND", QBExternalFileState::S_NOT_FOUND, nullptr);
const QBFileState QBFileState::S_MOVING("MOVING", QBExternalFileState::S_MOVING, nullptr);
const QBFileState QBFileState::S_FORBIDDEN("FORBIDDEN", QBExternalFileState::S_FORBIDDEN, nullptr);

const QBFileState& QBFileState::getInstance(const std::string& name) {
    // Nothing is inserted after static initialization, so threads can search the map at the same
    // time without a lock.
    const auto& registry = stateRegistry();
    auto it = registry.find(name);
    if (it != registry.end()) {
        return *it->second;
    }
    QBLOG(QB_FILE_STATE, WARN, "Could not find file state with name '", name, "'");
    return S_UNKNOWN;
}

const std::string& QBFileState::getExternalFileState() const {
    return m_external.toString();
}
