// The registry store: a file-backed stand-in for the Windows registry.
//
// Under a root folder (QB_REGISTRY_ROOT, else /var/lib/marrowgate/registry) each hive is a
// folder tree with one folder per key:
//   HKLM/<key>/<subkey>/...        HKEY_LOCAL_MACHINE
//   HKCU/<user>/<key>/...          HKEY_CURRENT_USER of one account
//   HKEY_CLASSES_ROOT is HKLM\Software\Classes, as on Windows for machine-wide classes.
// A key's values live in the file ".values" of its folder, rewritten whole through a
// temporary file and rename, so a reader sees the old or the new file and never a mix.
// The file is text: a header line "QBREGISTRY 1", a line "key<TAB>name" and one line per
// value, "sz", "expand_sz", "multi_sz", "dword", "qword" or "binary", a tab, the value's name,
// a tab and the value (text with control bytes and "%" written %XX, so the NUL after each
// string of a multi-string is "%00"; a decimal number; the bytes as pairs of hexadecimal
// digits, e.g. "3c000000" for the four bytes 3C 00 00 00).
// Key and value names compare without regard to ASCII case and keep the spelling they were
// created with. Writers of one root serialize on the lock file "<root>/.lock" (flock), so
// threads and processes may write at the same time without losing each other's values.
//
// Every operation returns 0 or an errno value: EINVAL for a malformed path or name
// (empty, an empty "\\"-separated part, NUL, not UTF-8), ENOENT for a missing key or value,
// EBADMSG for a values file that is not ours (it is then left as it is), or the error of
// the file-system call that failed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qbplatform {

enum class RegistryHive { LocalMachine, CurrentUser, ClassesRoot };

struct RegistryValue {
    // ExpandString is a string that names environment variables ("%SystemRoot%"), which the
    // store keeps as written; MultiString is a list of non-empty strings.
    enum class Type { String, Dword, Qword, Binary, ExpandString, MultiString };
    Type type = Type::String;
    // String and ExpandString; the bytes of Binary (any bytes, NUL included); the strings of
    // MultiString, each followed by one NUL ("" for the empty list).
    std::string text;
    uint64_t number = 0;  // Dword (32 bits) and Qword

    static RegistryValue string(std::string text);
    static RegistryValue expandString(std::string text);
    static RegistryValue multiString(const std::vector<std::string>& strings);
    static RegistryValue dword(uint32_t number);
    static RegistryValue qword(uint64_t number);
    static RegistryValue binary(std::string bytes);
    bool operator==(const RegistryValue& other) const;
    // The strings of a MultiString.
    std::vector<std::string> strings() const;
};

struct RegistryEntry {
    std::string name;  // "" is the key's default value
    RegistryValue value;
};

class RegistryStore {
public:
    // The root folder that the environment names: QB_REGISTRY_ROOT when set and not
    // empty, else /var/lib/marrowgate/registry.
    static std::string defaultRoot();

    // A store over the root folder; nothing is touched until the first call.
    explicit RegistryStore(std::string rootFolder);

    // The account whose HKEY_CURRENT_USER this store uses: the one set on the calling
    // thread by RegistryUserScope, else the process's effective user.
    static std::string currentUserName();

    int createKey(RegistryHive hive, const std::string& path) const;
    // Creates the key when needed. The empty name sets the key's default value.
    int setValue(RegistryHive hive, const std::string& path, const std::string& name,
                 const RegistryValue& value) const;
    int getValue(RegistryHive hive, const std::string& path, const std::string& name,
                 RegistryValue& value) const;
    int deleteValue(RegistryHive hive, const std::string& path, const std::string& name) const;
    // Removes the key with all its subkeys and values; it disappears at once (one rename)
    // before its folder tree is removed.
    int deleteKey(RegistryHive hive, const std::string& path) const;
    bool keyExists(RegistryHive hive, const std::string& path) const;
    // Names as they were created, in no particular order.
    int listSubkeys(RegistryHive hive, const std::string& path, std::vector<std::string>& names) const;
    int listValues(RegistryHive hive, const std::string& path, std::vector<RegistryEntry>& entries) const;

    const std::string& rootFolder() const { return m_root; }

private:
    struct Location;
    int _locate(RegistryHive hive, const std::string& path, Location& location) const;
    int _ensureKey(const Location& location) const;

    std::string m_root;
};

// Makes HKEY_CURRENT_USER mean another account's hive on this thread while it lives
// (what impersonating a user's token does to the registry on Windows).
class RegistryUserScope {
public:
    explicit RegistryUserScope(const std::string& userName);
    ~RegistryUserScope();
    RegistryUserScope(const RegistryUserScope&) = delete;
    RegistryUserScope& operator=(const RegistryUserScope&) = delete;

private:
    std::string m_previous;
    bool m_hadPrevious;
};

}  // namespace qbplatform
