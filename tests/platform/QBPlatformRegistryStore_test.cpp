/*
 * Tests a registry that is kept as folders and text files below a root folder. Values go in and
 * out through the store, while several tests read or write the .values files directly to pin down
 * the format and the refusal of foreign content. The fixture gives each of its tests an empty root
 * of its own. Some tests open a second store on the same root, so what they read has passed
 * through the disk. The last test needs no store and checks where the default root comes from.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <thread>

#include "../libqb/QBTestTempDir.h"
#include "QBPlatformRegistryStore.h"

namespace {

using qbplatform::RegistryEntry;
using qbplatform::RegistryHive;
using qbplatform::RegistryStore;
using qbplatform::RegistryUserScope;
using qbplatform::RegistryValue;

class RegistryStoreTest : public testing::Test {
protected:
    // The root is a subfolder of the temporary folder, so a test can look for things written
    // beside it. The members are initialised in the order they are declared, and each one uses the
    // one before.
    RegistryStoreTest() : m_root(m_dir.path() + "/registry"), store(m_root) {}

    QBTestTempDir m_dir;
    std::string m_root;
    RegistryStore store;
};

TEST_F(RegistryStoreTest, TypedValuesSurviveARoundTrip) {
    // Picks values the text file could mangle: tabs and line ends that separate its fields, a
    // literal %41 that must not come back as "A", binary data with NUL bytes, the largest numbers,
    // and empty text, data and lists. The empty name stands for the key's default value.
    const RegistryEntry entries[] = {
        {"", RegistryValue::string("the default value")},
        {"Empty", RegistryValue::string("")},
        {"Odd text", RegistryValue::string("tab\there\nline two\r\n100% \"quoted\" \\back\\ %41")},
        {"Unicode", RegistryValue::string("Grüße, 東京, \xF0\x9F\x98\x80")},
        {"name\twith\ncontrol", RegistryValue::string("x")},
        {"Start", RegistryValue::dword(2)},
        {"MaxDword", RegistryValue::dword(0xFFFFFFFFu)},
        {"MaxQword", RegistryValue::qword(0xFFFFFFFFFFFFFFFFull)},
        {"Blob", RegistryValue::binary(std::string("\x46\0\0\0\x0d\xff\t\n", 8))},
        {"EmptyBlob", RegistryValue::binary("")},
        {"ServiceDll", RegistryValue::expandString("%SystemRoot%\\lib 100%.so")},
        {"Groups", RegistryValue::multiString({"one", "two words", "tab\there"})},
        {"NoGroups", RegistryValue::multiString({})},
    };
    const std::string key = "SYSTEM\\CurrentControlSet\\Services\\marrowgate";
    for (const RegistryEntry& entry : entries) {
        ASSERT_EQ(store.setValue(RegistryHive::LocalMachine, key, entry.name, entry.value), 0) << entry.name;
    }
    // A second store object on the same root, so these reads show what was written to disk.
    const RegistryStore fresh(m_root);
    for (const RegistryEntry& entry : entries) {
        RegistryValue read;
        ASSERT_EQ(fresh.getValue(RegistryHive::LocalMachine, key, entry.name, read), 0) << entry.name;
        EXPECT_TRUE(read == entry.value) << entry.name;
    }
    std::vector<RegistryEntry> listed;
    ASSERT_EQ(fresh.listValues(RegistryHive::LocalMachine, key, listed), 0);
    EXPECT_EQ(listed.size(), std::size(entries));

    // a number replaces a string of the same name, whatever its case; the first spelling stays
    ASSERT_EQ(store.setValue(RegistryHive::LocalMachine, key, "odd TEXT", RegistryValue::qword(7)), 0);
    RegistryValue read;
    ASSERT_EQ(fresh.getValue(RegistryHive::LocalMachine, key, "Odd Text", read), 0);
    EXPECT_TRUE(read == RegistryValue::qword(7));
    ASSERT_EQ(fresh.listValues(RegistryHive::LocalMachine, key, listed), 0);
    // Still the 13 entries written at first, so the number took the place of the text instead of
    // being added beside it.
    EXPECT_EQ(listed.size(), std::size(entries));
    EXPECT_EQ(std::count_if(listed.begin(), listed.end(),
                            [](const RegistryEntry& e) { return e.name == "Odd text"; }),
              1);

    EXPECT_EQ(store.deleteValue(RegistryHive::LocalMachine, key, "start"), 0);
    // The value was stored as "Start" and deleted as "start", and the other store object sees the
    // deletion too.
    EXPECT_EQ(fresh.getValue(RegistryHive::LocalMachine, key, "Start", read), ENOENT);
    EXPECT_EQ(store.deleteValue(RegistryHive::LocalMachine, key, "start"), ENOENT);
}

TEST_F(RegistryStoreTest, KeysIgnoreCaseAndKeepTheirSpelling) {
    ASSERT_EQ(store.setValue(RegistryHive::LocalMachine, "Software\\Ovrane\\Marrowgate", "Version",
                             RegistryValue::string("1.0")),
              0);
    RegistryValue read;
    EXPECT_EQ(store.getValue(RegistryHive::LocalMachine, "SOFTWARE\\ovrane\\MARROWGATE", "version", read), 0);
    // Only the deepest key was given a value; the keys above it came into being with it.
    EXPECT_TRUE(store.keyExists(RegistryHive::LocalMachine, "software\\OVRANE"));
    std::vector<std::string> names;
    ASSERT_EQ(store.listSubkeys(RegistryHive::LocalMachine, "Software", names), 0);
    // Subkeys are listed one level deep and in the spelling they were created with, whatever case
    // was used for lookups since.
    EXPECT_EQ(names, std::vector<std::string>{"Ovrane"});
    // one trailing separator is tolerated
    EXPECT_EQ(store.getValue(RegistryHive::LocalMachine, "Software\\Ovrane\\Marrowgate\\", "Version", read),
              0);
}

TEST_F(RegistryStoreTest, DeletingAKeyRemovesEverythingBelowIt) {
    const std::string base = "Software\\Classes\\CLSID\\{B1}";
    ASSERT_EQ(store.setValue(RegistryHive::LocalMachine, base, "", RegistryValue::string("applet")), 0);
    ASSERT_EQ(store.setValue(RegistryHive::LocalMachine, base + "\\Shell\\Open\\Command", "",
                             RegistryValue::string("/opt/app")),
              0);
    // A key without any value, so the deletion has to cope with that as well.
    ASSERT_EQ(store.createKey(RegistryHive::LocalMachine, base + "\\DefaultIcon"), 0);
    ASSERT_EQ(store.setValue(RegistryHive::LocalMachine, "Software\\Classes\\CLSID\\{B2}", "",
                             RegistryValue::string("kept")),
              0);

    // Given in lower case, while the key was written in mixed case.
    EXPECT_EQ(store.deleteKey(RegistryHive::LocalMachine, "software\\classes\\clsid\\{b1}"), 0);
    EXPECT_FALSE(store.keyExists(RegistryHive::LocalMachine, base));
    EXPECT_FALSE(store.keyExists(RegistryHive::LocalMachine, base + "\\Shell\\Open\\Command"));
    RegistryValue read;
    EXPECT_EQ(store.getValue(RegistryHive::LocalMachine, base + "\\Shell\\Open\\Command", "", read), ENOENT);
    // The neighbouring key differs in the last digit only and has to survive.
    EXPECT_EQ(store.getValue(RegistryHive::LocalMachine, "Software\\Classes\\CLSID\\{B2}", "", read), 0);
    std::vector<std::string> names;
    ASSERT_EQ(store.listSubkeys(RegistryHive::LocalMachine, "Software\\Classes\\CLSID", names), 0);
    EXPECT_EQ(names, std::vector<std::string>{"{B2}"});  // no leftovers of the deletion
    EXPECT_EQ(store.deleteKey(RegistryHive::LocalMachine, base), ENOENT);
    // HKEY_CLASSES_ROOT is the machine's Software\Classes
    EXPECT_TRUE(store.keyExists(RegistryHive::ClassesRoot, "CLSID\\{B2}"));
}

TEST_F(RegistryStoreTest, MalformedPathsAndNamesAreRefused) {
    // Covers empty path parts, an embedded NUL (the length 9 keeps it in the string) and broken
    // UTF-8: the byte C3 opens a two-byte character, but the "w" after it cannot continue one. Two
    // separators at the end are refused, although a single one is tolerated.
    const std::string bad[] = {
        "",
        "\\Software",
        "Software\\\\Classes",
        "Software\\\\",
        std::string("Soft\0ware", 9),
        "Soft\xC3ware",
        "\xED\xA0\x80",  // a UTF-16 surrogate written as UTF-8
    };
    for (const std::string& path : bad) {
        EXPECT_EQ(store.setValue(RegistryHive::LocalMachine, path, "n", RegistryValue::string("v")), EINVAL)
            << testing::PrintToString(path);
    }
    // The same rules hold for value names and, in the next check, for the text of a value.
    EXPECT_EQ(
        store.setValue(RegistryHive::LocalMachine, "Key", std::string("a\0b", 3), RegistryValue::string("v")),
        EINVAL);
    EXPECT_EQ(store.setValue(RegistryHive::LocalMachine, "Key", "n", RegistryValue::string("\xFF")), EINVAL);
    // A refused call must leave nothing behind, not even the folder of the key, whose name on disk
    // is in lower case.
    EXPECT_FALSE(std::filesystem::exists(m_root + "/HKLM/key"));
}

TEST_F(RegistryStoreTest, KeyNamesStayInsideTheRoot) {
    // "." and ".." are plain key names in the registry; "/" is an ordinary character
    const std::string paths[] = {"..\\..\\..\\escaped", ".\\dot", "a/b\\..", "%2E%2E", "Software\\.values"};
    // Each value holds its own path, and reading starts after the last write, so two keys that
    // shared one place on disk would show up as a wrong text.
    for (const std::string& path : paths) {
        ASSERT_EQ(store.setValue(RegistryHive::LocalMachine, path, "n", RegistryValue::string(path)), 0)
            << path;
    }
    for (const std::string& path : paths) {
        RegistryValue read;
        ASSERT_EQ(store.getValue(RegistryHive::LocalMachine, path, "n", read), 0) << path;
        EXPECT_EQ(read.text, path);
    }
    // nothing was written beside the root
    size_t besideRoot = 0;
    for (const auto& entry : std::filesystem::directory_iterator(m_dir.path())) {
        (void)entry;
        ++besideRoot;
    }
    // The one entry is the registry folder itself.
    EXPECT_EQ(besideRoot, 1u);
    std::vector<std::string> names;
    // Lists the key named "..", whose child is again "..", and gets the name back unescaped.
    ASSERT_EQ(store.listSubkeys(RegistryHive::LocalMachine, "..", names), 0);
    EXPECT_EQ(names, std::vector<std::string>{".."});
}

// The 250 characters take 500 bytes, while Linux file systems commonly allow 255 for a name. The
// two keys differ in their last character only, so cutting the name short would merge them.
TEST_F(RegistryStoreTest, LongNamesStayDistinct) {
    // 250 two-byte characters do not fit one folder name as they are
    std::string longName;
    for (int i = 0; i < 250; ++i) {
        longName += "\xC3\xA9";
    }
    const std::string first = longName + "1";
    const std::string second = longName + "2";
    ASSERT_EQ(store.setValue(RegistryHive::LocalMachine, first, "n", RegistryValue::dword(1)), 0);
    ASSERT_EQ(store.setValue(RegistryHive::LocalMachine, second, "n", RegistryValue::dword(2)), 0);
    RegistryValue read;
    ASSERT_EQ(store.getValue(RegistryHive::LocalMachine, first, "n", read), 0);
    EXPECT_EQ(read.number, 1u);
    ASSERT_EQ(store.getValue(RegistryHive::LocalMachine, second, "n", read), 0);
    EXPECT_EQ(read.number, 2u);
}

TEST_F(RegistryStoreTest, AValuesFileThatIsNotOursIsLeftAlone) {
    // Creates the key properly first, so that its folder exists and only the content of its file
    // is foreign afterwards.
    ASSERT_EQ(store.setValue(RegistryHive::LocalMachine, "Key", "a", RegistryValue::string("1")), 0);
    const std::string file = m_root + "/HKLM/key/.values";
    const std::string foreign = "something else entirely\n";
    m_dir.write("registry/HKLM/key/.values", foreign);
    // Writing has to refuse as well as reading, since a rewrite of the file would destroy the
    // foreign content.
    EXPECT_EQ(store.setValue(RegistryHive::LocalMachine, "Key", "b", RegistryValue::string("2")), EBADMSG);
    RegistryValue read;
    EXPECT_EQ(store.getValue(RegistryHive::LocalMachine, "Key", "a", read), EBADMSG);
    EXPECT_EQ(QBTestTempDir::read(file), foreign);
}

TEST_F(RegistryStoreTest, BinaryValuesAreHexadecimalInAFileWrittenByHand) {
    // What a user writes to switch a setting on without any tool.
    m_dir.write("registry/HKLM/settings/.values",
                "QBREGISTRY 1\nkey\tSettings\nbinary\tFlags\t3C0000000a\ndword\tOn\t1\n");
    RegistryValue read;
    // The folder is in lower case and the key line in the file holds the real spelling; the value
    // is found as "flags" though written "Flags".
    ASSERT_EQ(store.getValue(RegistryHive::LocalMachine, "Settings", "flags", read), 0);
    // The ten digits 3C0000000a make the five bytes 3c, 00, 00, 00 and 0a. The explicit length
    // keeps the zero bytes in the expected string.
    EXPECT_TRUE(read == RegistryValue::binary(std::string("\x3c\0\0\0\x0a", 5)));
    // Written back in lower case, one pair of digits per byte.
    ASSERT_EQ(store.setValue(RegistryHive::LocalMachine, "Settings", "More", RegistryValue::binary("\x01")), 0);
    // The existing lines keep their order and the new value goes to the end.
    EXPECT_EQ(QBTestTempDir::read(m_root + "/HKLM/settings/.values"),
              "QBREGISTRY 1\nkey\tSettings\nbinary\tFlags\t3c0000000a\ndword\tOn\t1\nbinary\tMore\t01\n");

    // Odd digit counts and non-digits make the file not ours.
    for (const char* bad : {"3c0", "zz", "3c 00", "+1"}) {
        // The file is replaced whole for each bad text. "+1" has an even length and would pass a
        // general number parser, so each character has to be checked as a digit.
        m_dir.write("registry/HKLM/settings/.values",
                    std::string("QBREGISTRY 1\nkey\tSettings\nbinary\tFlags\t") + bad + "\n");
        EXPECT_EQ(store.getValue(RegistryHive::LocalMachine, "Settings", "Flags", read), EBADMSG) << bad;
    }
}

TEST_F(RegistryStoreTest, StringKindsAreReadableAndKeptApart) {
    ASSERT_EQ(store.setValue(RegistryHive::LocalMachine, "Svc", "Dll", RegistryValue::expandString("%A%\\b")), 0);
    ASSERT_EQ(store.setValue(RegistryHive::LocalMachine, "Svc", "List", RegistryValue::multiString({"x", "y z"})),
              0);
    // A percent sign is written as %25 and a NUL as %00. The list of "x" and "y z" is held as each
    // string followed by its NUL, which gives x%00y z%00.
    EXPECT_EQ(QBTestTempDir::read(m_root + "/HKLM/svc/.values"),
              "QBREGISTRY 1\nkey\tSvc\nexpand_sz\tDll\t%25A%25\\b\nmulti_sz\tList\tx%00y z%00\n");
    RegistryValue read;
    ASSERT_EQ(store.getValue(RegistryHive::LocalMachine, "Svc", "Dll", read), 0);
    EXPECT_FALSE(read == RegistryValue::string("%A%\\b"));  // the same text of another kind
    ASSERT_EQ(store.getValue(RegistryHive::LocalMachine, "Svc", "List", read), 0);
    EXPECT_EQ(read.strings(), (std::vector<std::string>{"x", "y z"}));

    // A multi-string's strings are non-empty UTF-8, each ended by its NUL.
    RegistryValue cut = RegistryValue::multiString({"a"});
    // Appends a "b" with no NUL after it, so the last string of the list has no end.
    cut.text += "b";
    for (const RegistryValue& bad : {RegistryValue::multiString({"a", "", "b"}), RegistryValue::multiString({"\xFF"}),
                                     cut, RegistryValue::expandString(std::string("a\0b", 3))}) {
        EXPECT_EQ(store.setValue(RegistryHive::LocalMachine, "Svc", "Bad", bad), EINVAL)
            << testing::PrintToString(bad.text);
    }
}

// The current user's hive depends on the scope in force: what is stored for alice is missing for
// bob and is found again under a new scope for alice. The innermost scope counts.
TEST_F(RegistryStoreTest, EachUserHasACurrentUserHive) {
    {
        RegistryUserScope alice("alice");
        ASSERT_EQ(store.setValue(RegistryHive::CurrentUser, "Software\\Proxy", "Server",
                                 RegistryValue::string("a:1")),
                  0);
    }
    {
        RegistryUserScope bob("bob");
        RegistryValue read;
        EXPECT_EQ(store.getValue(RegistryHive::CurrentUser, "Software\\Proxy", "Server", read), ENOENT);
        RegistryUserScope alice("alice");  // scopes nest
        ASSERT_EQ(store.getValue(RegistryHive::CurrentUser, "Software\\Proxy", "Server", read), 0);
        EXPECT_EQ(read.text, "a:1");
    }
    // The user's value must not turn up in the machine's hive.
    EXPECT_FALSE(store.keyExists(RegistryHive::LocalMachine, "Software\\Proxy"));
}

// Every writer adds to the same key, and so to the same file. If two of them read the old content
// and then both wrote, one value would be lost, so the store has to keep the whole read and write
// together.
TEST_F(RegistryStoreTest, ConcurrentWritersLoseNoValue) {
    constexpr int kThreads = 4;
    constexpr int kValues = 25;
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([this, t] {
            const RegistryStore own(m_root);  // each writer on its own store object
            for (int v = 0; v < kValues; ++v) {
                // The thread and value numbers make each name unique, from "t0v0" to "t3v24", so
                // no write replaces another.
                own.setValue(RegistryHive::LocalMachine, "Shared",
                             "t" + std::to_string(t) + "v" + std::to_string(v),
                             RegistryValue::dword(static_cast<uint32_t>(v)));
            }
        });
    }
    for (std::thread& writer : writers) {
        writer.join();
    }
    std::vector<RegistryEntry> listed;
    ASSERT_EQ(store.listValues(RegistryHive::LocalMachine, "Shared", listed), 0);
    // 4 writers with 25 values each make 100; a failed or overwritten write shows up as a lower
    // count.
    EXPECT_EQ(listed.size(), static_cast<size_t>(kThreads * kValues));
}

TEST(RegistryStoreRootTest, EnvironmentNamesTheRoot) {
    const char* saved = std::getenv("QB_REGISTRY_ROOT");
    // Copied before the variable is changed, because the pointer from getenv may not stay valid
    // after setenv.
    std::string previous = saved != nullptr ? saved : "";
    ::setenv("QB_REGISTRY_ROOT", "/tmp/elsewhere", 1);
    EXPECT_EQ(RegistryStore::defaultRoot(), "/tmp/elsewhere");
    ::setenv("QB_REGISTRY_ROOT", "", 1);
    // An empty variable counts as not set, so the built-in path applies instead of an empty root.
    EXPECT_EQ(RegistryStore::defaultRoot(), "/var/lib/marrowgate/registry");
    // A variable that was absent is removed again and one that was present, even if empty, gets
    // its text back, so later tests see the environment as it was.
    if (saved != nullptr) {
        ::setenv("QB_REGISTRY_ROOT", previous.c_str(), 1);
    } else {
        ::unsetenv("QB_REGISTRY_ROOT");
    }
}

}  // namespace
