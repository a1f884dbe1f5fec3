// Writing string values into the registry and deleting keys, from UTF-8 arguments. The
// registry is the file-backed store of the Linux layer (QBPlatformRegistryStore.h), under
// the folder that QB_REGISTRY_ROOT names.
#pragma once

#include <cstdint>
#include <string>

// A hive handle. The predefined ones carry the values Windows gives them, so messages print
// the same numbers; any other non-null value is not a hive.
struct QBRegistryHiveRecord;
using HKEY = QBRegistryHiveRecord*;

inline HKEY const HKEY_CLASSES_ROOT =
    reinterpret_cast<HKEY>(static_cast<intptr_t>(static_cast<int32_t>(0x80000000u)));
inline HKEY const HKEY_CURRENT_USER =
    reinterpret_cast<HKEY>(static_cast<intptr_t>(static_cast<int32_t>(0x80000001u)));
inline HKEY const HKEY_LOCAL_MACHINE =
    reinterpret_cast<HKEY>(static_cast<intptr_t>(static_cast<int32_t>(0x80000002u)));

class QBRegistry {
public:
    // Each text must be UTF-8 without NUL whose UTF-16 form, terminator included, fits a
    // buffer of kBufferUnits units (so 259 characters are accepted and 260 refused). The
    // checked texts are copied to the outputs. False (logged at Warn) otherwise; a null hive
    // or an empty path is refused, an empty name or value is allowed.
    static constexpr size_t kBufferUnits = 260;
    static bool validateAndConvertParameters(HKEY hive, const std::string& path, std::string& pathOut);
    static bool validateAndConvertParameters(HKEY hive, const std::string& path, const std::string& name,
                                             std::string& pathOut, std::string& nameOut);
    static bool validateAndConvertParameters(HKEY hive, const std::string& path, const std::string& name,
                                             const std::string& value, std::string& pathOut,
                                             std::string& nameOut, std::string& valueOut);

    // Creates the key when needed and sets the named string value (the empty name is the
    // key's default value). A key created here stays when setting the value fails.
    static bool setRegistryKey(HKEY hive, const std::string& path, const std::string& name,
                               const std::string& value);
};

// Deletes the key with all its subkeys and values; false (not logged) when it does not exist.
bool QBRegistryDeleteKey(HKEY hive, const std::string& path);
