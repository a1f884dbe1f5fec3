/*
 * Writes and deletes registry values and deletes whole keys through a RegistryStore opened on the
 * default root for each call. Store calls answer errno-style codes, which one helper turns into a
 * bool and the last error. Running out of memory becomes false with its own error code; other
 * exceptions pass through.
 */
#include "OvRegistry.h"

#include <errno.h>

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "OvLastError.h"

namespace {

using qbplatform::RegistryStore;
using qbplatform::RegistryValue;

// Success leaves the last error as it was, so it means something only after a false answer.
bool done(int error) {
    if (error != 0) {
        _ov_setLastError(error == EINVAL ? kOvErrorInvalidArgument : kOvErrorPlatform);
        return false;
    }
    return true;
}

// The block must end with an empty string, since only that stops the walk: "a\0b\0\0" gives a and
// b, while a lone "\0" gives an empty list.
std::vector<std::string> multiStrings(const char* block) {
    std::vector<std::string> strings;
    for (const char* p = block; *p != '\0'; p += std::strlen(p) + 1) {
        strings.emplace_back(p);
    }
    return strings;
}

}  // namespace

bool _ov_setRegValue(const char* keyPath, const char* valueName, const char* text, int type,
                     qbplatform::RegistryHive root) {
    if (keyPath == nullptr || valueName == nullptr || text == nullptr) {
        return done(EINVAL);
    }
    try {
        RegistryValue value;
        switch (type) {
            case kOvRegSz:
                value = RegistryValue::string(text);
                break;
            case kOvRegExpandSz:
                value = RegistryValue::expandString(text);
                break;
            // Here text is read past its first NUL, so a plain C string without the second
            // terminator would overrun.
            case kOvRegMultiSz:
                value = RegistryValue::multiString(multiStrings(text));
                break;
            default:
                return done(EINVAL);
        }
        const RegistryStore store(RegistryStore::defaultRoot());
        return done(store.setValue(root, keyPath, valueName, value));
    } catch (const std::bad_alloc&) {
        _ov_setLastError(kOvErrorMemory);
        return false;
    }
}

bool _ov_deleteRegValue(const char* keyPath, const char* valueName, qbplatform::RegistryHive root) {
    if (keyPath == nullptr || valueName == nullptr) {
        return done(EINVAL);
    }
    try {
        const RegistryStore store(RegistryStore::defaultRoot());
        // A failure here ends the call before the value is touched.
        if (!done(store.createKey(root, keyPath))) {
            return false;
        }
        const int error = store.deleteValue(root, keyPath, valueName);
        // ENOENT counts as success, so deleting an absent value can be repeated.
        return done(error == ENOENT ? 0 : error);
    } catch (const std::bad_alloc&) {
        _ov_setLastError(kOvErrorMemory);
        return false;
    }
}

bool _ov_deleteRegTree(const char* keyPath, qbplatform::RegistryHive root) {
    if (keyPath == nullptr) {
        return done(EINVAL);
    }
    try {
        const RegistryStore store(RegistryStore::defaultRoot());
        const int error = store.deleteKey(root, keyPath);
        return done(error == ENOENT ? 0 : error);
    } catch (const std::bad_alloc&) {
        _ov_setLastError(kOvErrorMemory);
        return false;
    }
}
