/*
 * Checks UTF-8 arguments and then writes or deletes keys in the file-backed registry store. Both
 * operations take the same path: validateAndConvertParameters tests and copies the texts, hiveOf
 * translates the handle, and a RegistryStore made for that call on the default root does the work.
 * No state is kept between calls, and failures come back as false.
 */
#include "QBRegistry.h"

#include <cerrno>
#include <optional>

#include "QBLog.h"
#include "QBPlatformRegistryStore.h"
#include "QBPlatformUtf16Count.h"

namespace {

// Handles are compared by value. A non-null handle that is none of these three passes the
// parameter check and is stopped here by the empty result.
std::optional<qbplatform::RegistryHive> hiveOf(HKEY hive) {
    if (hive == HKEY_LOCAL_MACHINE) {
        return qbplatform::RegistryHive::LocalMachine;
    }
    if (hive == HKEY_CURRENT_USER) {
        return qbplatform::RegistryHive::CurrentUser;
    }
    if (hive == HKEY_CLASSES_ROOT) {
        return qbplatform::RegistryHive::ClassesRoot;
    }
    return std::nullopt;
}

// Copies the text unchanged once it is known to fit; a refused text leaves out as it was.
bool convert(const std::string& text, std::string& out) {
    if (!qbplatform::fitsUtf16Buffer(text, QBRegistry::kBufferUnits)) {
        return false;
    }
    out = text;
    return true;
}

}  // namespace

// This overload checks hive and path. Each longer one calls the next shorter and adds one text, so
// checks run in the order path, name, value and stop at the first failure.
bool QBRegistry::validateAndConvertParameters(HKEY hive, const std::string& path, std::string& pathOut) {
    if (hive == nullptr || path.empty()) {
        QBLOG(QB_REGISTRY, WARN, "Invalid parameters: hive='", static_cast<const void*>(hive), "', path='",
              path, "'");
        return false;
    }
    if (!convert(path, pathOut)) {
        QBLOG(QB_REGISTRY, WARN, "path conversion error, path was '", path, "'");
        return false;
    }
    return true;
}

bool QBRegistry::validateAndConvertParameters(HKEY hive, const std::string& path, const std::string& name,
                                              std::string& pathOut, std::string& nameOut) {
    if (!validateAndConvertParameters(hive, path, pathOut)) {
        return false;
    }
    if (!convert(name, nameOut)) {
        QBLOG(QB_REGISTRY, WARN, "name conversion error, name was '", name, "'");
        return false;
    }
    return true;
}

// Use the outputs after true alone: a refused value leaves pathOut and nameOut already filled.
bool QBRegistry::validateAndConvertParameters(HKEY hive, const std::string& path, const std::string& name,
                                              const std::string& value, std::string& pathOut,
                                              std::string& nameOut, std::string& valueOut) {
    if (!validateAndConvertParameters(hive, path, name, pathOut, nameOut)) {
        return false;
    }
    if (!convert(value, valueOut)) {
        QBLOG(QB_REGISTRY, WARN, "value conversion error, value was '", value, "'");
        return false;
    }
    return true;
}

bool QBRegistry::setRegistryKey(HKEY hive, const std::string& path, const std::string& name,
                                const std::string& value) {
    QBLOG(QB_REGISTRY, INFO, "setting '", path, "\\", name, "'='", value, "'");
    std::string pathText;
    std::string nameText;
    std::string valueText;
    if (!validateAndConvertParameters(hive, path, name, value, pathText, nameText, valueText)) {
        return false;
    }
    const qbplatform::RegistryStore store(qbplatform::RegistryStore::defaultRoot());
    std::optional<qbplatform::RegistryHive> storeHive = hiveOf(hive);
    // An unknown hive becomes EINVAL and is logged like a store error. Past the check below
    // storeHive therefore holds a value, which the dereference in setValue relies on.
    int error = storeHive ? store.createKey(*storeHive, pathText) : EINVAL;
    if (error != 0) {
        QBLOG(QB_REGISTRY, WARN, "key creation error for path '", path, "'",
              QBLog::bracketedErrorWin32(error));
        return false;
    }
    error = store.setValue(*storeHive, pathText, nameText, qbplatform::RegistryValue::string(valueText));
    if (error != 0) {
        QBLOG(QB_REGISTRY, WARN, "setting '", path, "\\", name, "'=", value,
              QBLog::bracketedErrorWin32(error));
        return false;
    }
    return true;
}

// Bad arguments are logged by the validation, while an unknown hive or a store error gives a plain
// false.
bool QBRegistryDeleteKey(HKEY hive, const std::string& path) {
    std::string pathText;
    if (!QBRegistry::validateAndConvertParameters(hive, path, pathText)) {
        return false;
    }
    std::optional<qbplatform::RegistryHive> storeHive = hiveOf(hive);
    if (!storeHive) {
        return false;
    }
    const qbplatform::RegistryStore store(qbplatform::RegistryStore::defaultRoot());
    return store.deleteKey(*storeHive, pathText) == 0;
}
