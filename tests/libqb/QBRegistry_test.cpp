/*
 * Writes and deletes registry keys through the QBRegistry functions and checks the outcome by
 * reading the store behind them. The fixture points QB_REGISTRY_ROOT at a temporary folder, and
 * the checks open a RegistryStore on that same folder, so what they see does not pass through the
 * code under test. Log captures show which message a refusal gives and that success stays silent.
 * The variable belongs to the whole process, so the fixture saves it before a test and puts it
 * back afterwards.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "QBLogCapture.h"
#include "QBPlatformRegistryStore.h"
#include "QBRegistry.h"
#include "QBTestTempDir.h"

namespace {

using qbplatform::RegistryHive;
using qbplatform::RegistryStore;
using qbplatform::RegistryValue;

// Points the registry at a temporary root for the test.
class QBRegistryTest : public testing::Test {
protected:
    QBRegistryTest() {
        // The text behind this pointer may change once setenv runs, so it is copied into
        // m_savedRoot first.
        const char* saved = std::getenv("QB_REGISTRY_ROOT");
        m_hadRoot = saved != nullptr;
        m_savedRoot = m_hadRoot ? saved : "";
        ::setenv("QB_REGISTRY_ROOT", m_dir.path().c_str(), 1);
    }
    ~QBRegistryTest() override {
        // A variable that was unset must become unset again; setting it to an empty text would
        // leave a different environment for later tests.
        if (m_hadRoot) {
            ::setenv("QB_REGISTRY_ROOT", m_savedRoot.c_str(), 1);
        } else {
            ::unsetenv("QB_REGISTRY_ROOT");
        }
    }

    // Opens a new store for each read. A missing value comes back as the marker "<missing>", so it
    // cannot be mistaken for a value that exists but is empty.
    std::string stringValue(RegistryHive hive, const std::string& path, const std::string& name) const {
        RegistryValue value;
        if (RegistryStore(m_dir.path()).getValue(hive, path, name, value) != 0) {
            return "<missing>";
        }
        EXPECT_EQ(value.type, RegistryValue::Type::String);
        return value.text;
    }

    QBTestTempDir m_dir;
    bool m_hadRoot = false;
    std::string m_savedRoot;
};

// A text of n characters (UTF-16 units) made of pieces of at most 100, joined by "\\".
std::string pathOfLength(size_t n) {
    // A backslash falls on index 100, 201 and so on. A length of 259 gives pieces of 100, 100 and
    // 57 characters, so the total length is tested while each piece stays short.
    std::string path;
    while (path.size() < n) {
        path += (path.size() % 101 == 100) ? '\\' : 'k';
    }
    return path;
}

TEST_F(QBRegistryTest, SetsStringValuesIncludingTheDefault) {
    QBLogCapture capture;
    const std::string clsid = "CLSID\\{0B3B4F40-2D2A-4E56-8AF5-F4B1D4C0A9E1}";
    EXPECT_TRUE(QBRegistry::setRegistryKey(HKEY_CLASSES_ROOT, clsid, "", "Marrowgate"));
    EXPECT_TRUE(QBRegistry::setRegistryKey(HKEY_CLASSES_ROOT, clsid, "System.ControlPanel.Category", "3"));
    EXPECT_TRUE(QBRegistry::setRegistryKey(HKEY_CLASSES_ROOT, clsid, "InfoTip", ""));
    EXPECT_TRUE(QBRegistry::setRegistryKey(HKEY_LOCAL_MACHINE, "Software\\Ovrane", "Path", "/opt/ovrane"));
    EXPECT_TRUE(QBRegistry::setRegistryKey(HKEY_CURRENT_USER, "Software\\Ovrane", "Path", "/home/me"));

    EXPECT_EQ(stringValue(RegistryHive::ClassesRoot, clsid, ""), "Marrowgate");
    // Written through HKEY_CLASSES_ROOT but read below Software\Classes of the local machine: both
    // must lead to the same key.
    EXPECT_EQ(stringValue(RegistryHive::LocalMachine, "Software\\Classes\\" + clsid,
                          "System.ControlPanel.Category"),
              "3");
    EXPECT_EQ(stringValue(RegistryHive::ClassesRoot, clsid, "InfoTip"), "");
    // The same path and name hold different values in two hives, so neither write may have
    // replaced the other.
    EXPECT_EQ(stringValue(RegistryHive::LocalMachine, "Software\\Ovrane", "Path"), "/opt/ovrane");
    EXPECT_EQ(stringValue(RegistryHive::CurrentUser, "Software\\Ovrane", "Path"), "/home/me");
    EXPECT_FALSE(capture.contains("error"));
}

TEST_F(QBRegistryTest, TextsUpTo259CharactersAreAccepted) {
    struct Case {
        const char* what;
        std::string path;
        std::string name;
        std::string value;
        const char* refusal;  // nullptr: accepted
    };
    // Each character is 4 bytes in UTF-8, which makes 516 bytes in all. Adding "x" gives 259 units
    // and is accepted, "xy" gives 260 and is refused, so the limit counts UTF-16 units and not
    // bytes.
    std::string astral259;  // 129 characters above U+FFFF take 258 UTF-16 units
    for (int i = 0; i < 129; ++i) {
        astral259 += "\xF0\x9F\x98\x80";
    }
    // Path, name and value are each tried at 259 and 260, and the refusal text tells which of the
    // three was rejected. The explicit length 3 keeps the NUL inside the name.
    const Case cases[] = {
        {"path 259", pathOfLength(259), "n", "v", nullptr},
        {"path 260", pathOfLength(260), "n", "v", "path conversion error, path was '"},
        {"name 259", "Key", std::string(259, 'n'), "v", nullptr},
        {"name 260", "Key", std::string(260, 'n'), "v", "name conversion error, name was '"},
        {"value 259", "Key", "n", std::string(259, 'v'), nullptr},
        {"value 260", "Key", "n", std::string(260, 'v'), "value conversion error, value was '"},
        {"value of 259 units", "Key", "astral", astral259 + "x", nullptr},
        {"value of 260 units", "Key", "astral", astral259 + "xy", "value conversion error, value was '"},
        {"value not UTF-8", "Key", "n", "caf\xE9", "value conversion error, value was '"},
        {"name with NUL", "Key", std::string("a\0b", 3), "v", "name conversion error, name was '"},
    };
    for (const Case& c : cases) {
        QBLogCapture capture;
        const bool accepted = QBRegistry::setRegistryKey(HKEY_LOCAL_MACHINE, c.path, c.name, c.value);
        if (c.refusal == nullptr) {
            EXPECT_TRUE(accepted) << c.what;
            EXPECT_EQ(stringValue(RegistryHive::LocalMachine, c.path, c.name), c.value) << c.what;
            EXPECT_EQ(capture.lines().size(), 0u) << c.what;
        } else {
            EXPECT_FALSE(accepted) << c.what;
            // Exactly one message is expected, and as the capture is new in each pass, earlier
            // refusals do not count.
            EXPECT_EQ(capture.count(c.refusal), 1u) << c.what;
        }
    }
    // nothing of a refused call was written
    EXPECT_FALSE(RegistryStore(m_dir.path()).keyExists(RegistryHive::LocalMachine, pathOfLength(260)));
}

TEST_F(QBRegistryTest, MissingHiveOrPathIsRefusedWithoutWriting) {
    QBLogCapture capture;
    EXPECT_FALSE(QBRegistry::setRegistryKey(nullptr, "Software\\Ovrane", "n", "v"));
    EXPECT_FALSE(QBRegistry::setRegistryKey(HKEY_LOCAL_MACHINE, "", "n", "v"));
    // One message for the null hive and one for the empty path.
    EXPECT_EQ(capture.count("Invalid parameters: hive='"), 2u);
    EXPECT_TRUE(capture.contains("Invalid parameters: hive='(nil)', path='Software\\Ovrane'"));
    EXPECT_TRUE(capture.contains("', path=''"));
    // the predefined hives print as Windows prints them
    EXPECT_EQ(static_cast<const void*>(HKEY_LOCAL_MACHINE),
              reinterpret_cast<const void*>(0xFFFFFFFF80000002ull));

    // a handle that is not a hive gets through the check but opens no key
    HKEY bogus = reinterpret_cast<HKEY>(0x1234);
    EXPECT_FALSE(QBRegistry::setRegistryKey(bogus, "Software", "n", "v"));
    EXPECT_TRUE(capture.contains("key creation error for path 'Software' [[22] Invalid argument]"));
    EXPECT_FALSE(QBRegistryDeleteKey(bogus, "Software"));
}

TEST_F(QBRegistryTest, WriteFailureIsReported) {
    QBLogCapture capture;
    // A plain file now stands where a folder is needed, so creating the key below it fails with
    // error 20. It has to be written before the call.
    m_dir.write("HKLM", "a file where the hive's folder belongs");
    EXPECT_FALSE(QBRegistry::setRegistryKey(HKEY_LOCAL_MACHINE, "Software", "n", "v"));
    EXPECT_TRUE(capture.contains("key creation error for path 'Software' [[20] Not a directory]"));
}

TEST_F(QBRegistryTest, DeleteKeyRemovesTheKeyWithItsSubkeys) {
    const std::string nameSpace =
        "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\ControlPanel\\NameSpace\\";
    ASSERT_TRUE(QBRegistry::setRegistryKey(HKEY_LOCAL_MACHINE, nameSpace + "{A}", "", "applet"));
    ASSERT_TRUE(
        QBRegistry::setRegistryKey(HKEY_CLASSES_ROOT, "CLSID\\{A}\\Shell\\Open\\Command", "", "/opt/a"));
    ASSERT_TRUE(QBRegistry::setRegistryKey(HKEY_CLASSES_ROOT, "CLSID\\{B}", "", "other"));

    // Opened after the keys are set up, so only messages from the deletions are counted.
    QBLogCapture capture;
    EXPECT_TRUE(QBRegistryDeleteKey(HKEY_LOCAL_MACHINE, nameSpace + "{A}"));
    EXPECT_TRUE(QBRegistryDeleteKey(HKEY_CLASSES_ROOT, "CLSID\\{A}"));
    const RegistryStore store(m_dir.path());
    EXPECT_FALSE(store.keyExists(RegistryHive::LocalMachine, nameSpace + "{A}"));
    // The parent key must outlive its deleted subkey. The path ends in a backslash here and still
    // finds it.
    EXPECT_TRUE(store.keyExists(RegistryHive::LocalMachine, nameSpace));
    EXPECT_FALSE(store.keyExists(RegistryHive::ClassesRoot, "CLSID\\{A}\\Shell"));
    EXPECT_EQ(stringValue(RegistryHive::ClassesRoot, "CLSID\\{B}", ""), "other");

    // a key that is not there: false, and no message
    EXPECT_FALSE(QBRegistryDeleteKey(HKEY_CLASSES_ROOT, "CLSID\\{A}"));
    // Checked before the next call, because an empty path does log a message while a missing key
    // does not.
    EXPECT_EQ(capture.lines().size(), 0u);
    EXPECT_FALSE(QBRegistryDeleteKey(HKEY_CLASSES_ROOT, ""));
    EXPECT_TRUE(capture.contains("Invalid parameters"));
}

}  // namespace
