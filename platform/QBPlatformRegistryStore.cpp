/*
 * Maps registry keys to folders and keeps each key's values in one text file. An operation first
 * turns hive and path into a Location through _locate, which changes nothing on disk; readers then
 * go straight to readKeyFile, while writers take a WriterLock before they touch a key. A value
 * change is a read, edit and rewrite of the whole file: readKeyFile, findEntry, formatKeyFile,
 * replaceFile. Bookkeeping names start with a dot, which folderName escapes in key names, so the
 * two cannot collide. The current user's hive depends on a per-thread name that RegistryUserScope
 * sets and restores.
 */
#include "QBPlatformRegistryStore.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "PlatformFdIo.h"
#include "QBPlatformAccounts.h"
#include "QBPlatformReadFile.h"
#include "QBPlatformUtf16Count.h"

namespace qbplatform {
namespace {

const char kValuesFile[] = ".values";
const char kHeader[] = "QBREGISTRY 1";
// Measured in bytes after escaping; a longer result is cut and hashed by folderName.
constexpr size_t kMaxFolderName = 200;

// Empty optional means that no scope is active on this thread, and currentUserName then asks for
// the effective user.
thread_local std::optional<std::string> t_threadUser;

// Independent of the locale, and bytes from 0x80 up pass unchanged, so UTF-8 sequences survive
// folding.
char foldAscii(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string foldCase(const std::string& text) {
    std::string out = text;
    for (char& c : out) {
        c = foldAscii(c);
    }
    return out;
}

void appendHex(std::string& out, unsigned char byte) {
    static const char kDigits[] = "0123456789ABCDEF";
    out += '%';
    out += kDigits[byte >> 4];
    out += kDigits[byte & 15];
}

// 64-bit FNV-1a; the multiplication wraps by design. The result becomes part of folder names on
// disk, so another hash would make existing keys with long names unreachable.
uint64_t fnv1a(const std::string& text) {
    uint64_t hash = 14695981039346656037ull;
    for (unsigned char c : text) {
        hash = (hash ^ c) * 1099511628211ull;
    }
    return hash;
}

// The folder name of one key-name part: case folded, with "/", "%", control bytes and a
// leading "." escaped as %XX; a long result ends in "~" and a hash of the whole name.
std::string folderName(const std::string& part) {
    const std::string folded = foldCase(part);
    std::string out;
    std::vector<size_t> safeCuts;  // positions where the text may be cut
    for (size_t i = 0; i < folded.size(); ++i) {
        // Recorded before each source byte is written, so a cut at one of these positions never
        // splits a %XX escape.
        safeCuts.push_back(out.size());
        unsigned char c = static_cast<unsigned char>(folded[i]);
        // The dot is escaped only in first place: ".." becomes "%2E.", which is an ordinary folder
        // name, while "a.b" stays as it is.
        if (c < 0x20 || c == 0x7F || c == '/' || c == '%' || (i == 0 && c == '.')) {
            appendHex(out, c);
        } else {
            out += static_cast<char>(c);
        }
    }
    if (out.size() <= kMaxFolderName) {
        return out;
    }
    size_t cut = 0;
    for (size_t position : safeCuts) {
        // Leaves room for the suffix: at most 180 bytes of text, "~" and 16 hash digits make 197,
        // within the limit of 200.
        if (position <= kMaxFolderName - 20) {
            cut = position;
        }
    }
    char hash[17];
    // Hashes the folded name, so spellings that differ in ASCII case still meet in one folder.
    std::snprintf(hash, sizeof hash, "%016llx", static_cast<unsigned long long>(fnv1a(folded)));
    return out.substr(0, cut) + "~" + hash;
}

// Fallback for listSubkeys when no stored spelling can be read. It undoes the %XX escapes only:
// the original case is gone, and a shortened name keeps its "~" and hash. A "%" without two
// hexadecimal digits after it is copied as it stands.
std::string decodeFolderName(const std::string& name) {
    std::string out;
    for (size_t i = 0; i < name.size(); ++i) {
        if (name[i] == '%' && i + 2 < name.size()) {
            unsigned value = 0;
            auto r = std::from_chars(name.data() + i + 1, name.data() + i + 3, value, 16);
            if (r.ec == std::errc() && r.ptr == name.data() + i + 3) {
                out += static_cast<char>(value);
                i += 2;
                continue;
            }
        }
        out += name[i];
    }
    return out;
}

// Escapes for one tab-separated field of the values file.
std::string escapeField(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        // Tab and line feed are below 0x20, so an escaped field can hold neither and the file can
        // be split on both: "a", tab, "b" is written "a%09b".
        if (c < 0x20 || c == '%' || c == 0x7F) {
            appendHex(out, c);
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// Strict inverse of escapeField: a "%" without two hexadecimal digits fails, which makes
// parseKeyFile reject the whole file. On failure out may hold a partial result.
bool unescapeField(std::string_view text, std::string& out) {
    out.clear();
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        unsigned value = 0;
        if (i + 2 >= text.size()) {
            return false;
        }
        auto r = std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16);
        // The end pointer is checked too, because from_chars stops without an error at the first
        // character that is no digit: "%4G" would otherwise read as 4.
        if (r.ec != std::errc() || r.ptr != text.data() + i + 3) {
            return false;
        }
        out += static_cast<char>(value);
        i += 2;
    }
    return true;
}

// Binary values: two lower-case hexadecimal digits per byte (upper case is read too).
std::string formatHex(const std::string& bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += kDigits[c >> 4];
        out += kDigits[c & 15];
    }
    return out;
}

// Fails on an odd number of digits or a character that is no digit; empty text gives empty bytes.
bool parseHex(std::string_view text, std::string& out) {
    out.clear();
    if (text.size() % 2 != 0) {
        return false;
    }
    for (size_t i = 0; i < text.size(); i += 2) {
        unsigned value = 0;
        auto r = std::from_chars(text.data() + i, text.data() + i + 2, value, 16);
        if (r.ec != std::errc() || r.ptr != text.data() + i + 2) {
            return false;
        }
        out += static_cast<char>(value);
    }
    return true;
}

// Only the verdict of utf16Units counts here; the number of units is dropped.
bool validName(const std::string& name) {
    size_t units = 0;
    return utf16Units(name, units);
}

// The text of a string kind: UTF-8 without NUL; a multi-string's strings are also non-empty
// (an empty one would end the list for Windows readers) and each ends with its NUL.
bool validText(const RegistryValue& value) {
    switch (value.type) {
        case RegistryValue::Type::String:
        case RegistryValue::Type::ExpandString:
            return validName(value.text);
        case RegistryValue::Type::MultiString:
            if (!value.text.empty() && value.text.back() != '\0') {
                return false;
            }
            // Text holding "a", NUL, NUL, "b", NUL splits into "a", "" and "b" and is refused for
            // the empty middle string. Empty text splits into nothing and passes as the empty
            // list.
            for (const std::string& text : value.strings()) {
                if (text.empty() || !validName(text)) {
                    return false;
                }
            }
            return true;
        default:
            return true;
    }
}

// A values file in memory. The keyName is the last path part in the spelling it was created with,
// and is empty when the key has no values file; entries keep the order of the file.
struct KeyFile {
    std::string keyName;
    std::vector<RegistryEntry> entries;
};

// Returns at least one field, even for an empty line, so callers may read the first without a
// check. The views point into the caller's text and must not outlive it.
std::vector<std::string_view> splitTabs(std::string_view line) {
    std::vector<std::string_view> out;
    size_t start = 0;
    for (;;) {
        size_t tab = line.find('\t', start);
        out.push_back(
            line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start));
        if (tab == std::string_view::npos) {
            return out;
        }
        start = tab + 1;
    }
}

// Accepts a file as a whole or not at all: one bad line returns false, and readKeyFile reports
// EBADMSG. A writer therefore never rewrites a file it understood only in part, which would drop
// the remaining values. On failure file may be partly filled.
bool parseKeyFile(const std::string& text, KeyFile& file) {
    file = KeyFile{};
    size_t start = 0;
    bool first = true;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            return false;  // every line ends in a line feed; a cut file is not ours
        }
        std::string_view line(text.data() + start, end - start);
        start = end + 1;
        if (first) {
            if (line != kHeader) {
                return false;
            }
            first = false;
            continue;
        }
        std::vector<std::string_view> f = splitTabs(line);
        if (f[0] == "key" && f.size() == 2) {
            if (!unescapeField(f[1], file.keyName)) {
                return false;
            }
            continue;
        }
        // An empty line ends here too, since it splits into a single field.
        if (f.size() != 3) {
            return false;
        }
        RegistryEntry entry;
        if (!unescapeField(f[1], entry.name)) {
            return false;
        }
        if (f[0] == "sz" || f[0] == "expand_sz" || f[0] == "multi_sz") {
            entry.value.type = f[0] == "sz"          ? RegistryValue::Type::String
                               : f[0] == "expand_sz" ? RegistryValue::Type::ExpandString
                                                     : RegistryValue::Type::MultiString;
            if (!unescapeField(f[2], entry.value.text)) {
                return false;
            }
        } else if (f[0] == "dword" || f[0] == "qword") {
            entry.value.type = f[0] == "dword" ? RegistryValue::Type::Dword : RegistryValue::Type::Qword;
            auto r = std::from_chars(f[2].data(), f[2].data() + f[2].size(), entry.value.number);
            // The whole field must be a number in range: "12x" leaves the end pointer short,
            // 18446744073709551616 overflows 64 bits, and 4294967296 is one too large for a dword.
            if (r.ec != std::errc() || r.ptr != f[2].data() + f[2].size() || f[2].empty() ||
                (entry.value.type == RegistryValue::Type::Dword && entry.value.number > 0xFFFFFFFFull)) {
                return false;
            }
        } else if (f[0] == "binary") {
            entry.value.type = RegistryValue::Type::Binary;
            if (!parseHex(f[2], entry.value.text)) {
                return false;
            }
        } else {
            return false;
        }
        file.entries.push_back(std::move(entry));
    }
    // An empty file never reached the header line and is refused as well.
    return !first;
}

// Inverse of parseKeyFile; each type word written here must be known there, or the next read fails
// for the whole key. A dword "Port" of 8080 becomes "dword", tab, "Port", tab, "8080".
std::string formatKeyFile(const KeyFile& file) {
    std::string out = kHeader;
    out += '\n';
    out += "key\t" + escapeField(file.keyName) + "\n";
    for (const RegistryEntry& entry : file.entries) {
        switch (entry.value.type) {
            case RegistryValue::Type::String:
                out += "sz\t" + escapeField(entry.name) + "\t" + escapeField(entry.value.text) + "\n";
                break;
            case RegistryValue::Type::ExpandString:
                out += "expand_sz\t" + escapeField(entry.name) + "\t" + escapeField(entry.value.text) + "\n";
                break;
            case RegistryValue::Type::MultiString:
                out += "multi_sz\t" + escapeField(entry.name) + "\t" + escapeField(entry.value.text) + "\n";
                break;
            case RegistryValue::Type::Dword:
                out += "dword\t" + escapeField(entry.name) + "\t" + std::to_string(entry.value.number) + "\n";
                break;
            case RegistryValue::Type::Qword:
                out += "qword\t" + escapeField(entry.name) + "\t" + std::to_string(entry.value.number) + "\n";
                break;
            case RegistryValue::Type::Binary:
                out += "binary\t" + escapeField(entry.name) + "\t" + formatHex(entry.value.text) + "\n";
                break;
        }
    }
    return out;
}

// Flushes the directory entry, so that a finished rename survives a power loss. Best effort:
// callers get no word of a failure, because the rename has already taken effect.
void syncFolder(const std::string& folder) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

// Writes the file beside its final name and renames it into place.
int replaceFile(const std::string& folder, const std::string& name, const std::string& text) {
    // The same folder means the same file system, which rename requires. The name begins with that
    // of the values file and so with a dot, which keeps a leftover out of listSubkeys.
    std::string temporary = folder + "/" + name + ".tmp.XXXXXX";
    int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        return errno;
    }
    int error = PlatformFdWriteAll(fd, text.data(), text.size()) ? 0 : errno;
    // mkostemp creates the file with mode 0600; without this step other accounts could not read
    // the values.
    if (error == 0 && ::fchmod(fd, 0644) != 0) {
        error = errno;
    }
    // Data must reach the disk before the rename, or a crash could leave the final name on an
    // empty or partial file.
    if (error == 0 && ::fsync(fd) != 0) {
        error = errno;
    }
    // The descriptor is closed on every path, but a close error counts only when nothing failed
    // earlier, so the first cause is reported.
    if (::close(fd) != 0 && error == 0) {
        error = errno;
    }
    if (error == 0 && ::rename(temporary.c_str(), (folder + "/" + name).c_str()) != 0) {
        error = errno;
    }
    if (error != 0) {
        ::unlink(temporary.c_str());
        return error;
    }
    syncFolder(folder);
    return 0;
}

// Follows symbolic links; any stat failure, a missing path included, counts as no folder.
bool isFolder(const std::string& path) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

int readKeyFile(const std::string& folder, KeyFile& file) {
    std::string text;
    int error = readWholeFile(folder + "/" + kValuesFile, text);
    // ENOENT arises both for a missing key and for a folder without its values file; the folder
    // check tells them apart, so a missing key still returns ENOENT.
    if (error == ENOENT && isFolder(folder)) {
        file = KeyFile{};  // a key whose values file was never written holds no values
        return 0;
    }
    if (error != 0) {
        return error;
    }
    return parseKeyFile(text, file) ? 0 : EBADMSG;
}

// An existing folder is success, so repeated calls are harmless; anything else under that name
// gives ENOTDIR.
int makeFolder(const std::string& path) {
    if (::mkdir(path.c_str(), 0755) == 0) {
        return 0;
    }
    if (errno != EEXIST) {
        return errno;
    }
    struct stat info;
    if (::stat(path.c_str(), &info) != 0) {
        return errno;
    }
    return S_ISDIR(info.st_mode) ? 0 : ENOTDIR;
}

int makeFolders(const std::string& path) {
    if (path.empty()) {
        return 0;
    }
    // The search starts at index 1, so the leading slash of an absolute path is not taken for a
    // folder of its own. For "/a/b" the loop makes "/a" and the final call makes "/a/b".
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        if (int error = makeFolder(path.substr(0, slash))) {
            return error;
        }
    }
    return makeFolder(path);
}

// Keeps going after a failure so that as much as possible is removed, and returns the last error
// met among the entries, or that of the final rmdir if there was none.
int removeTree(const std::string& path) {
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) {
        return errno;
    }
    int result = 0;
    int fd = ::dirfd(dir);
    while (struct dirent* entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) {
            continue;
        }
        struct stat info;
        // Does not follow links: a symbolic link to a folder is unlinked itself and its target
        // stays untouched.
        if (::fstatat(fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
            result = errno;
            continue;
        }
        if (S_ISDIR(info.st_mode)) {
            if (int error = removeTree(path + "/" + entry->d_name)) {
                result = error;
            }
        } else if (::unlinkat(fd, entry->d_name, 0) != 0) {
            result = errno;
        }
    }
    ::closedir(dir);
    if (::rmdir(path.c_str()) != 0 && result == 0) {
        result = errno;
    }
    return result;
}

// Holds the root's writer lock while it lives.
class WriterLock {
public:
    // Creates the root when needed and waits until the lock is free. A constructor cannot return
    // the error, so callers must check error() before they write. Taking a second lock on the same
    // root in one thread would wait forever, since flock ties the lock to each separate open;
    // helpers such as _ensureKey therefore take none.
    explicit WriterLock(const std::string& root) {
        m_error = makeFolders(root);
        if (m_error != 0) {
            return;
        }
        m_fd = ::open((root + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (m_fd < 0) {
            m_error = errno;
            return;
        }
        // A signal may interrupt the wait; only other errors give up.
        while (::flock(m_fd, LOCK_EX) != 0) {
            if (errno != EINTR) {
                m_error = errno;
                return;
            }
        }
    }
    ~WriterLock() {
        if (m_fd >= 0) {
            ::close(m_fd);  // releases the lock
        }
    }
    WriterLock(const WriterLock&) = delete;
    WriterLock& operator=(const WriterLock&) = delete;
    int error() const { return m_error; }

private:
    int m_fd = -1;
    int m_error = 0;
};

// Returns the first entry whose name matches apart from ASCII case. The pointer leads into
// file.entries and is invalid once that vector grows or shrinks.
std::optional<RegistryEntry*> findEntry(KeyFile& file, const std::string& name) {
    const std::string folded = foldCase(name);
    for (RegistryEntry& entry : file.entries) {
        if (foldCase(entry.name) == folded) {
            return &entry;
        }
    }
    return std::nullopt;
}

}  // namespace

RegistryValue RegistryValue::string(std::string text) {
    RegistryValue value;
    value.type = Type::String;
    value.text = std::move(text);
    return value;
}

RegistryValue RegistryValue::expandString(std::string text) {
    RegistryValue value;
    value.type = Type::ExpandString;
    value.text = std::move(text);
    return value;
}

// Joins {"a", "bc"} into five bytes: "a", NUL, "bc", NUL. Empty strings are not refused here but
// by validText when the value is set.
RegistryValue RegistryValue::multiString(const std::vector<std::string>& strings) {
    RegistryValue value;
    value.type = Type::MultiString;
    for (const std::string& text : strings) {
        value.text += text;
        value.text += '\0';
    }
    return value;
}

// Splits at each NUL; text after the last NUL is returned as one more string, so a missing
// terminator loses nothing.
std::vector<std::string> RegistryValue::strings() const {
    std::vector<std::string> out;
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\0', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

RegistryValue RegistryValue::dword(uint32_t number) {
    RegistryValue value;
    value.type = Type::Dword;
    value.number = number;
    return value;
}

RegistryValue RegistryValue::qword(uint64_t number) {
    RegistryValue value;
    value.type = Type::Qword;
    value.number = number;
    return value;
}

RegistryValue RegistryValue::binary(std::string bytes) {
    RegistryValue value;
    value.type = Type::Binary;
    value.text = std::move(bytes);
    return value;
}

// Compares just the field that the type uses and ignores the other. The same text as String and as
// ExpandString is unequal.
bool RegistryValue::operator==(const RegistryValue& other) const {
    if (type != other.type) {
        return false;
    }
    return type == Type::Dword || type == Type::Qword ? number == other.number : text == other.text;
}

// A key's place: the folders from the hive down and the names as given.
struct RegistryStore::Location {
    std::string hiveFolder;
    std::vector<std::string> parts;        // names as given
    std::vector<std::string> folderNames;  // their folder names

    std::string folder(size_t depth) const {
        std::string out = hiveFolder;
        for (size_t i = 0; i < depth; ++i) {
            out += "/" + folderNames[i];
        }
        return out;
    }
    std::string keyFolder() const { return folder(parts.size()); }
};

std::string RegistryStore::defaultRoot() {
    const char* root = std::getenv("QB_REGISTRY_ROOT");
    if (root != nullptr && *root != '\0') {
        return root;
    }
    return "/var/lib/marrowgate/registry";
}

RegistryStore::RegistryStore(std::string rootFolder) : m_root(std::move(rootFolder)) {
    // Turns "/data//" into "/data" but keeps a lone "/" as the root.
    while (m_root.size() > 1 && m_root.back() == '/') {
        m_root.pop_back();
    }
}

std::string RegistryStore::currentUserName() {
    if (t_threadUser) {
        return *t_threadUser;
    }
    // When the account has no usable name the numeric id stands in, such as "uid-1000", so the
    // user still has a hive of its own.
    UserAccount account;
    uid_t uid = ::geteuid();
    if (lookupAccount(uid, account) == 0 && !account.name.empty()) {
        return account.name;
    }
    return "uid-" + std::to_string(uid);
}

// Checks the path and builds the key's place from strings, without creating anything. On success
// there is at least one part, which deleteKey relies on to name the parent. After an error
// location may be partly filled.
int RegistryStore::_locate(RegistryHive hive, const std::string& path, Location& location) const {
    if (m_root.empty()) {
        return EINVAL;
    }
    std::string keyPath = path;
    // "Software\" passes as "Software"; a lone "\" becomes empty and two trailing separators leave
    // an empty part, and both give EINVAL.
    if (!keyPath.empty() && keyPath.back() == '\\') {
        keyPath.pop_back();  // one trailing separator is tolerated
    }
    if (keyPath.empty() || !validName(keyPath)) {
        return EINVAL;
    }
    location = Location{};
    switch (hive) {
        case RegistryHive::LocalMachine:
            location.hiveFolder = m_root + "/HKLM";
            break;
        case RegistryHive::ClassesRoot:
            location.hiveFolder = m_root + "/HKLM";
            // Put before the caller's parts, so "Foo" lands in HKLM/software/classes/foo and
            // _ensureKey creates the two upper keys like ordinary ones.
            location.parts = {"Software", "Classes"};
            break;
        case RegistryHive::CurrentUser: {
            std::string user = currentUserName();
            if (user.empty() || !validName(user)) {
                return EINVAL;
            }
            // The account name goes through folderName as well, so a "/" or leading dot in it
            // cannot lead out of HKCU.
            location.hiveFolder = m_root + "/HKCU/" + folderName(user);
            break;
        }
        default:
            return EINVAL;
    }
    size_t start = 0;
    for (;;) {
        size_t end = keyPath.find('\\', start);
        std::string part = keyPath.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (part.empty()) {
            return EINVAL;
        }
        location.parts.push_back(part);
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    for (const std::string& part : location.parts) {
        location.folderNames.push_back(folderName(part));
    }
    return 0;
}

// The caller must hold the WriterLock. Walks from the hive down and gives each level a folder and
// a values file, so every key on the way is listed with the spelling of its first creation.
int RegistryStore::_ensureKey(const Location& location) const {
    if (int error = makeFolders(location.hiveFolder)) {
        return error;
    }
    for (size_t depth = 1; depth <= location.parts.size(); ++depth) {
        std::string folder = location.folder(depth);
        if (int error = makeFolder(folder)) {
            return error;
        }
        // An existing values file is left alone; rewriting it would drop its values and replace
        // the stored spelling.
        if (::access((folder + "/" + kValuesFile).c_str(), F_OK) != 0) {
            KeyFile file;
            file.keyName = location.parts[depth - 1];
            if (int error = replaceFile(folder, kValuesFile, formatKeyFile(file))) {
                return error;
            }
        }
    }
    return 0;
}

// Succeeds without change when the key already exists.
int RegistryStore::createKey(RegistryHive hive, const std::string& path) const {
    Location location;
    if (int error = _locate(hive, path, location)) {
        return error;
    }
    WriterLock lock(m_root);
    if (lock.error() != 0) {
        return lock.error();
    }
    return _ensureKey(location);
}

int RegistryStore::setValue(RegistryHive hive, const std::string& path, const std::string& name,
                            const RegistryValue& value) const {
    Location location;
    if (int error = _locate(hive, path, location)) {
        return error;
    }
    // Checked before the lock and before _ensureKey, so a refused value leaves no new key behind.
    // The number field has 64 bits, and a dword above 0xFFFFFFFF would make parseKeyFile reject
    // the entire file later.
    if (!validName(name) || !validText(value) ||
        (value.type == RegistryValue::Type::Dword && value.number > 0xFFFFFFFFull)) {
        return EINVAL;
    }
    WriterLock lock(m_root);
    if (lock.error() != 0) {
        return lock.error();
    }
    if (int error = _ensureKey(location)) {
        return error;
    }
    const std::string folder = location.keyFolder();
    KeyFile file;
    // The read must happen under the lock: two writers starting from the same old content would
    // each write back a file without the other's value.
    if (int error = readKeyFile(folder, file)) {
        return error;
    }
    // An existing entry gets the new type and data but keeps its old name spelling; setting "PORT"
    // over "Port" leaves "Port".
    if (auto entry = findEntry(file, name)) {
        (*entry)->value = value;
    } else {
        file.entries.push_back(RegistryEntry{name, value});
    }
    return replaceFile(folder, kValuesFile, formatKeyFile(file));
}

// Takes no lock, since the rename in replaceFile always leaves a complete file to read. The output
// value is changed only on success, and ENOENT stands for a missing key as well as a missing
// value.
int RegistryStore::getValue(RegistryHive hive, const std::string& path, const std::string& name,
                            RegistryValue& value) const {
    Location location;
    if (int error = _locate(hive, path, location)) {
        return error;
    }
    KeyFile file;
    if (int error = readKeyFile(location.keyFolder(), file)) {
        return error;
    }
    if (auto entry = findEntry(file, name)) {
        value = (*entry)->value;
        return 0;
    }
    return ENOENT;
}

// Unlike setValue it does not create the key; a missing one gives ENOENT from readKeyFile.
int RegistryStore::deleteValue(RegistryHive hive, const std::string& path, const std::string& name) const {
    Location location;
    if (int error = _locate(hive, path, location)) {
        return error;
    }
    WriterLock lock(m_root);
    if (lock.error() != 0) {
        return lock.error();
    }
    const std::string folder = location.keyFolder();
    KeyFile file;
    if (int error = readKeyFile(folder, file)) {
        return error;
    }
    auto entry = findEntry(file, name);
    if (!entry) {
        return ENOENT;
    }
    // The pointer minus the start of the array is the entry's index, which erase needs as an
    // iterator.
    file.entries.erase(file.entries.begin() + (*entry - file.entries.data()));
    return replaceFile(folder, kValuesFile, formatKeyFile(file));
}

int RegistryStore::deleteKey(RegistryHive hive, const std::string& path) const {
    Location location;
    if (int error = _locate(hive, path, location)) {
        return error;
    }
    const std::string folder = location.keyFolder();
    // Asked before the lock, because WriterLock would create the root folder just to report a
    // missing key.
    if (!isFolder(folder)) {
        return ENOENT;
    }
    WriterLock lock(m_root);
    if (lock.error() != 0) {
        return lock.error();
    }
    // Out of sight first, in one step; the folder tree goes afterwards.
    std::string trash = location.folder(location.parts.size() - 1) + "/.deleted.XXXXXX";
    // Made in the key's parent, so the rename stays on one file system, and with a leading dot, so
    // listSubkeys skips it. Deleting A\B moves HKLM/a/b to HKLM/a/.deleted.XXXXXX/key, with the
    // X's replaced by mkdtemp.
    if (::mkdtemp(trash.data()) == nullptr) {
        return errno;
    }
    // Can still fail with ENOENT when another writer removed the key between the check above and
    // the lock.
    if (::rename(folder.c_str(), (trash + "/key").c_str()) != 0) {
        int error = errno;
        ::rmdir(trash.c_str());
        return error;
    }
    syncFolder(location.folder(location.parts.size() - 1));
    // The result is ignored: the key is already gone for callers, and what cannot be removed stays
    // under the hidden name.
    removeTree(trash);
    return 0;
}

bool RegistryStore::keyExists(RegistryHive hive, const std::string& path) const {
    Location location;
    return _locate(hive, path, location) == 0 && isFolder(location.keyFolder());
}

// Clears names first, so a failure leaves an empty list. A missing key shows up as the ENOENT of
// opendir.
int RegistryStore::listSubkeys(RegistryHive hive, const std::string& path,
                               std::vector<std::string>& names) const {
    names.clear();
    Location location;
    if (int error = _locate(hive, path, location)) {
        return error;
    }
    const std::string folder = location.keyFolder();
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) {
        return errno;
    }
    while (struct dirent* entry = ::readdir(dir)) {
        std::string child = entry->d_name;
        // Skips the values file, its temporaries and folders of deleted keys, which begin with a
        // dot; real keys cannot, since folderName escapes it.
        if (child.empty() || child[0] == '.' || !isFolder(folder + "/" + child)) {
            continue;
        }
        KeyFile file;
        // The folder name is case folded and perhaps shortened, so the spelling comes from the
        // child's values file. An unreadable file does not hide the subkey; it is listed by its
        // decoded folder name.
        if (readKeyFile(folder + "/" + child, file) == 0 && !file.keyName.empty()) {
            names.push_back(file.keyName);
        } else {
            names.push_back(decodeFolderName(child));
        }
    }
    ::closedir(dir);
    return 0;
}

// Entries come in file order, where new values are appended. The list is empty after an error.
int RegistryStore::listValues(RegistryHive hive, const std::string& path,
                              std::vector<RegistryEntry>& entries) const {
    entries.clear();
    Location location;
    if (int error = _locate(hive, path, location)) {
        return error;
    }
    KeyFile file;
    if (int error = readKeyFile(location.keyFolder(), file)) {
        return error;
    }
    entries = std::move(file.entries);
    return 0;
}

// Saves the name in force so that scopes can nest. An empty userName still counts as set, and
// _locate then answers EINVAL for the current user's hive.
RegistryUserScope::RegistryUserScope(const std::string& userName) : m_hadPrevious(t_threadUser.has_value()) {
    if (m_hadPrevious) {
        m_previous = *t_threadUser;
    }
    t_threadUser = userName;
}

// Restores what the constructor found on this thread; scopes must therefore end on the thread that
// opened them and in reverse order.
RegistryUserScope::~RegistryUserScope() {
    if (m_hadPrevious) {
        t_threadUser = m_previous;
    } else {
        t_threadUser.reset();
    }
}

}  // namespace qbplatform
