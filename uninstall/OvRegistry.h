// The installer's registry writes and deletes, on the registry store (QBPlatformRegistryStore.h,
// QB_REGISTRY_ROOT for tests). Key paths are "\\"-separated below HKEY_LOCAL_MACHINE unless a
// root is passed; HKEY_CLASSES_ROOT is HKLM\Software\Classes. Failures set error 8
// (OvLastError.h), or 1 for a missing argument. Stateless; any thread.
#pragma once

#include "QBPlatformRegistryStore.h"

// The value kinds, numbered as the Windows registry numbers them.
inline constexpr int kOvRegSz = 1;
inline constexpr int kOvRegExpandSz = 2;
inline constexpr int kOvRegMultiSz = 7;

// Writes a value, creating the key when missing. For kOvRegMultiSz the text is a block of
// strings, each ending in a NUL, closed by an empty string ("a\0b\0\0"). Another kind is error 1.
bool _ov_setRegValue(const char* keyPath, const char* valueName, const char* text, int type,
                     qbplatform::RegistryHive root = qbplatform::RegistryHive::LocalMachine);

// Removes the value; the key stays (and is created when missing). A value that is not there
// counts as removed.
bool _ov_deleteRegValue(const char* keyPath, const char* valueName,
                        qbplatform::RegistryHive root = qbplatform::RegistryHive::LocalMachine);

// Removes the key with all its subkeys and values. A key that is not there counts as removed.
bool _ov_deleteRegTree(const char* keyPath,
                       qbplatform::RegistryHive root = qbplatform::RegistryHive::LocalMachine);
