/*
 * Supplies the defaults of a persistable that tracks no changes: both exports empty the tracking
 * and exportPersistedChanges refuses, which leaves the journal to compare whole states.
 */
#include "QBPersistable.h"

#include <cxxabi.h>

#include <cstdlib>
#include <typeinfo>

std::string QBPersistable::getClassName() const {
    const char* mangled = typeid(*this).name();
    int status = 0;
    char* readable = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    if (status != 0 || readable == nullptr) {
        return mangled;
    }
    std::string name(readable);
    // __cxa_demangle allocates its result with malloc, so it is released with free, after the
    // copy.
    std::free(readable);
    return name;
}

QBJsonObject* QBPersistable::exportPersisted(std::unique_ptr<Tracking>& tracking) {
    tracking.reset();
    return getPersistedJsonRepresentation();
}

bool QBPersistable::exportPersistedMembers(std::unique_ptr<Tracking>& tracking, const MemberSink&) {
    tracking.reset();
    return false;
}

bool QBPersistable::exportPersistedChanges(Tracking&, const QBJsonDigest&, Changes&) {
    return false;
}
