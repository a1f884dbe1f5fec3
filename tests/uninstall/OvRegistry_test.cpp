/*
 * Runs the registry helpers against a store in a temporary directory and checks their effect
 * through a second RegistryStore opened on the same place, so a write is confirmed by an
 * independent read. The fixture sets the environment variable that leads the helpers there before
 * any test body runs. The remaining tests start real child processes to check how arguments are
 * passed, and read the configurable program path.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "OvLastError.h"
#include "OvRegistry.h"
#include "OvRunHidden.h"
#include "QBPlatformRegistryStore.h"
#include "QBTestScopedEnvironment.h"
#include "QBTestTempDir.h"

namespace {

using qbplatform::RegistryHive;
using qbplatform::RegistryStore;
using qbplatform::RegistryValue;

const std::string kService = "SYSTEM\\CurrentControlSet\\Services\\Ovrane";
// This key lies below kService, which the tree deletion test relies on.
const std::string kParameters = kService + "\\Parameters";

class OvRegistryTest : public testing::Test {
protected:
    // A failed read is reported here, and the value returned is then a default one, so the
    // caller's own comparison still runs.
    RegistryValue read(const char* key, const char* name,
                       RegistryHive hive = RegistryHive::LocalMachine) const {
        RegistryValue value;
        EXPECT_EQ(store.getValue(hive, key, name, value), 0) << name;
        return value;
    }

    // The directory is declared first because the two members after it take its path. Being
    // destroyed last, it outlives them both.
    QBTestTempDir dir;
    ScopedEnvironment root{"QB_REGISTRY_ROOT", dir.path()};
    RegistryStore store{dir.path()};
};

TEST_F(OvRegistryTest, ValuesOfEachStringKindRoundTrip) {
    ASSERT_TRUE(_ov_setRegValue(kService.c_str(), "DisplayName", "Ovrane", kOvRegSz));
    ASSERT_TRUE(
        _ov_setRegValue(kParameters.c_str(), "ServiceDll", "%ProgramFiles%\\Ovrane\\lib.so", kOvRegExpandSz));
    // No length is passed, so a list ends at its empty entry. The explicit 20 keeps the inner
    // NULs: 6 + 1 + 10 + 1 + 1 bytes plus the literal's own terminator.
    ASSERT_TRUE(_ov_setRegValue("SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Svchost", "Ovrane",
                                std::string("Ovrane\0second one\0\0", 20).c_str(), kOvRegMultiSz));
    // An empty name addresses the key's default value.
    ASSERT_TRUE(_ov_setRegValue("Ovrane.Handler", "", "handler", kOvRegSz, RegistryHive::ClassesRoot));

    EXPECT_EQ(read(kService.c_str(), "DisplayName"), RegistryValue::string("Ovrane"));
    EXPECT_EQ(read(kParameters.c_str(), "ServiceDll"),
              RegistryValue::expandString("%ProgramFiles%\\Ovrane\\lib.so"));
    const RegistryValue list = read("SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Svchost", "Ovrane");
    EXPECT_EQ(list.type, RegistryValue::Type::MultiString);
    EXPECT_EQ(list.strings(), (std::vector<std::string>{"Ovrane", "second one"}));
    // What was written under ClassesRoot is read back from LocalMachine, below Software\Classes:
    // the two are views of the same key.
    EXPECT_EQ(read("Software\\Classes\\Ovrane.Handler", ""), RegistryValue::string("handler"));

    // An unknown kind writes nothing.
    _ov_setLastError(0);
    EXPECT_FALSE(_ov_setRegValue(kService.c_str(), "Number", "4", 4));
    EXPECT_EQ(_ov_getLastErrorTls(), kOvErrorInvalidArgument);
    RegistryValue ignored;
    EXPECT_NE(store.getValue(RegistryHive::LocalMachine, kService.c_str(), "Number", ignored), 0);
}

TEST_F(OvRegistryTest, DeletesLeaveOrRemoveTheKey) {
    ASSERT_TRUE(_ov_setRegValue(kService.c_str(), "A", "a", kOvRegSz));
    ASSERT_TRUE(_ov_setRegValue(kParameters.c_str(), "B", "b", kOvRegSz));

    EXPECT_TRUE(_ov_deleteRegValue(kService.c_str(), "A"));
    EXPECT_TRUE(store.keyExists(RegistryHive::LocalMachine, kService.c_str()));
    RegistryValue value;
    EXPECT_NE(store.getValue(RegistryHive::LocalMachine, kService.c_str(), "A", value), 0);
    EXPECT_TRUE(_ov_deleteRegValue(kService.c_str(), "A"));  // gone already
    // Deleting a value under a key that does not exist succeeds and creates the key.
    EXPECT_TRUE(_ov_deleteRegValue("SOFTWARE\\New", "X"));
    EXPECT_TRUE(store.keyExists(RegistryHive::LocalMachine, "SOFTWARE\\New"));

    EXPECT_TRUE(_ov_deleteRegTree(kService.c_str()));
    EXPECT_FALSE(store.keyExists(RegistryHive::LocalMachine, kParameters.c_str()));
    EXPECT_FALSE(store.keyExists(RegistryHive::LocalMachine, kService.c_str()));
    EXPECT_TRUE(_ov_deleteRegTree(kService.c_str()));
    // Deleting the tree takes the key and its subkeys but leaves the parent. Repeating it on a
    // missing key succeeds as well.
    EXPECT_TRUE(store.keyExists(RegistryHive::LocalMachine, "SYSTEM\\CurrentControlSet\\Services"));
}

TEST(OvRunHiddenTest, ArgumentsArriveUnsplitAndTheCallWaits) {
    QBTestTempDir dir;
    const std::string out = dir.path() + "/args";
    const std::string tricky = "two words \"quoted\" 'single' $HOME; echo no";
    // With sh -c, the first argument after the script becomes $0, here the output file, and the
    // rest become "$@". The sleep makes a call that does not wait return before the file exists.
    ASSERT_TRUE(_ov_runHidden(
        {"/bin/sh", "-c", "sleep 0.2; pwd > \"$0\"; printf '%s\\n' \"$@\" >> \"$0\"", out, tricky, ""}));
    // Waited for: the file is complete when the call returns.
    std::ifstream in(out);
    std::stringstream text;
    text << in.rdbuf();
    // The first line shows that the child runs in /usr/bin. The tricky argument arrives as one
    // line, and the empty argument still counts, giving the blank line at the end.
    EXPECT_EQ(text.str(), "/usr/bin\n" + tricky + "\n\n");

    _ov_setLastError(0);
    EXPECT_FALSE(_ov_runHidden({dir.path() + "/no-such-program"}));
    EXPECT_EQ(_ov_getLastErrorTls(), kOvErrorPlatform);
    EXPECT_FALSE(_ov_runHidden({}));
}

TEST(OvRunHiddenTest, ScProgramIsConfigurable) {
    {
        // A null value removes the variable. The inner block ends before the next setting is made,
        // so the two do not overlap.
        ScopedEnvironment unset("QB_SC_PROGRAM", nullptr);
        EXPECT_EQ(_ov_scProgram(), "/usr/bin/qbsc");
    }
    ScopedEnvironment set("QB_SC_PROGRAM", "/opt/build/qbsc");
    EXPECT_EQ(_ov_scProgram(), "/opt/build/qbsc");
}

}  // namespace
