/*
 * Runs client.ini files through CLIConfig::importFile and checks what readers then get: typed
 * values, defaults, per-customer sections, the JSON copy, the version text and the log dump. A
 * test typically writes a file into its temporary folder, imports it into a QBJsonLockingData and
 * reads back the stored JSON or the value through a key object. Warnings are checked too, so a
 * QBLogCapture has to exist before the call whose messages it is to hold. Two tests build the
 * configuration from JSON instead, to get values of types an import would not store.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../../libqb/QBTestTempDir.h"
#include "CLIConfig.h"
#include "QBJson.h"
#include "QBJsonLockingData.h"
#include "QBLog.h"
#include "QBLogChannelConfig.h"
#include "QBLogCapture.h"

#include <sys/stat.h>
#include <unistd.h>

namespace {

// The warning texts of the configuration channel, in order.
std::vector<std::string> configWarnings(const QBLogCapture& capture) {
    // Other channels and severities are dropped, so the number of entries can be checked exactly:
    // an unexpected configuration warning fails a test, an unrelated log line does not.
    std::vector<std::string> out;
    for (const QBLogCapture::Line& line : capture.lines()) {
        if (line.channel == QBLogChannelId::CLI_CONFIG && line.severity == QBLogSeverityId::WARN) {
            out.push_back(line.text);
        }
    }
    return out;
}

// The compact JSON of a member of the configuration; "absent" when there is none.
std::string member(QBJsonLockingData& config, const std::string& name) {
    const QBJsonData* value = config.getJsonObject()->get(name);
    // The marker cannot be mistaken for a stored string, whose JSON would carry quotes.
    return value == nullptr ? "absent" : value->serialize(-1);
}

// gtest builds a new fixture for each test, so each starts with its own folder and a configuration
// nothing was imported into. Within one test m_config lives on from import to import, which the
// tests on replaced and kept values depend on.
class CLIConfigTest : public testing::Test {
protected:
    std::string iniPath() const { return m_dir.path() + "/client.ini"; }

    // Writes client.ini and imports it into config.
    bool import(const std::string& text) {
        m_dir.write("client.ini", text);
        return CLIConfig::importFile(m_config, iniPath());
    }

    QBTestTempDir m_dir;
    QBJsonLockingData m_config;
};

// Each case is one client.ini: the member it leaves and the warnings it draws, in order.
TEST_F(CLIConfigTest, LinesBecomeTypedValuesWithWarningsForWhatIsMalformed) {
    // A case looks at a single member. An input that matters for two, such as 007_HttpLimit=4,
    // therefore appears twice: once for CID_INFO and once to show that the general HttpLimit stays
    // 15.
    struct Case {
        const char* text;
        const char* name;
        const char* stored;  // compact JSON, or "absent"
        // Fragments of the expected messages; an empty list demands that there be none.
        std::vector<std::string> warnings;
    };
    // Take HttpLimit=4 followed by HttpLimit=x: the second line does not parse, the first warning
    // announces 0, the second says the default is kept, and 15 is stored, neither 0 nor 4. With a
    // customer prefix, 12345_HttpLimit=x stores nothing and no CID_INFO appears. Booleans do not
    // fall back: EnableEndgameForHttp=True ends as false although its default is true.
    const Case cases[] = {
        // Numbers: JSON read from the start, anything after ignored; malformed keeps the default
        // (0 would switch a limit off), also over an earlier line of the same key.
        {"LogfileUploadPeriod=1800 # half an hour", "LogfileUploadPeriod", "1800", {}},
        {"LogfileUploadPeriod=",
         "LogfileUploadPeriod",
         "3600",
         {"Couldn't parse numeric configuration value '' for key 'LogfileUploadPeriod'. Setting 0.",
          "Keeping the default value 3600 for configuration key 'LogfileUploadPeriod'."}},
        {"HttpLimit=many",
         "HttpLimit",
         "15",
         {"Couldn't parse numeric configuration value 'many' for key 'HttpLimit'. Setting 0.",
          "Keeping the default value 15 for configuration key 'HttpLimit'."}},
        {"HttpLimit=4\nHttpLimit=x",
         "HttpLimit",
         "15",
         {"Couldn't parse numeric configuration value 'x' for key 'HttpLimit'. Setting 0.",
          "Keeping the default value 15 for configuration key 'HttpLimit'."}},
        {"HttpLimit=\"7\"",
         "HttpLimit",
         "15",
         {"Tried parsing configuration key 'HttpLimit', for numeric value, but value '\"7\"' was wrong type. "
          "Setting 0.",
          "Keeping the default value 15 for configuration key 'HttpLimit'."}},
        {"StateFullRewriteRatio = 2.5", "StateFullRewriteRatio", "2.5", {}},
        {"HttpLimit=-3", "HttpLimit", "-3", {}},
        // Booleans: only the lower-case literals.
        {"enablemega=true", "enablemega", "true", {}},
        {"EnableEndgameForHttp=false", "EnableEndgameForHttp", "false", {}},
        {"EnableEndgameForHttp=True",
         "EnableEndgameForHttp",
         "false",
         {"Couldn't parse boolean configuration value 'True' for key 'EnableEndgameForHttp'. Setting "
          "'false'."}},
        {"EnableEndgameForHttp=1",
         "EnableEndgameForHttp",
         "false",
         {"Tried parsing configuration key 'EnableEndgameForHttp', for bool value, but value '1' was wrong "
          "type. "
          "Setting 'false'."}},
        // Strings: read as the inside of a JSON string.
        {"ClientBinId=a\\tb", "ClientBinId", "\"a\\tb\"", {}},
        {"ClientBinId=ab\"cd", "ClientBinId", "\"ab\"", {}},
        {"ClientBinId =  spaced value \t", "ClientBinId", "\"spaced value\"", {}},
        {"ClientBinId=x # not a comment", "ClientBinId", "\"x # not a comment\"", {}},
        {"ClientBinId=a=b", "ClientBinId", "\"a=b\"", {}},
        {"ClientBinId=abc\\",
         "ClientBinId",
         "\"\"",
         {"Couldn't parse string configuration value 'abc\\' for key 'ClientBinId'. Setting blank()."}},
        // Arrays: comma-separated strings, empty pieces dropped, bad pieces skipped.
        {"STUNHostList=a, b,,c", "STUNHostList", "[\"a\",\"b\",\"c\"]", {}},
        {"CNHostList=", "CNHostList", "[]", {}},
        {"CNHostList=one\\,two",
         "CNHostList",
         "[\"two\"]",
         {"Couldn't deserialize configuration array component 'one\\' as string for key 'CNHostList', "
          "skipping."}},
        // Comments, sections and lines that are not settings.
        {"# HttpLimit=4\n  #HttpLimit=5\n[HttpLimit=6]\n\n \t \n", "HttpLimit", "15", {}},
        {";HttpLimit=4",
         "HttpLimit",
         "15",
         {"Found Unsupported configuration key ';HttpLimit', discarding."}},
        {"HttpLimit 4",
         "HttpLimit",
         "15",
         {"Couldn't find key/value separator (=) when parsing configuration line 'HttpLimit 4', skipping."}},
        {"EnableMega=true",
         "enablemega",
         "absent",
         {"Found Unsupported configuration key 'EnableMega', discarding."}},
        // The last line for a key wins; CR LF and LF line ends read alike.
        {"HttpLimit=4\r\nHttpLimit=9\r\n", "HttpLimit", "9", {}},
        {"HttpLimit=4\nHttpLimit=9\n", "HttpLimit", "9", {}},
        {"ClientBinId=abc\r\nDeployId=d1\r\n", "ClientBinId", "\"abc\"", {}},
        // Customer prefixes: held apart under the customer id as written.
        {"12345_ReverifyOnShare=true\nReverifyOnShare=false",
         "CID_INFO",
         "{\"12345\":{\"ReverifyOnShare\":true}}",
         {}},
        {"007_HttpLimit=4", "CID_INFO", "{\"007\":{\"HttpLimit\":4}}", {}},
        {"007_HttpLimit=4", "HttpLimit", "15", {}},
        {"12345_HttpLimit=x",
         "CID_INFO",
         "absent",
         {"Couldn't parse numeric configuration value 'x' for key 'HttpLimit'. Setting 0.",
          "Keeping the general value of configuration key 'HttpLimit' for CID 12345."}},
        {"12345ReverifyOnShare=true",
         "CID_INFO",
         "absent",
         {"Found config CID key for CID 12345but not followed by '_', treating as regular key.",
          "Found Unsupported configuration key '12345ReverifyOnShare', discarding."}},
        {"12345_NoSuchKey=1",
         "CID_INFO",
         "absent",
         {"Found Unsupported configuration key 'NoSuchKey', discarding."}},
        {"12345_=1", "CID_INFO", "absent", {"Found Unsupported configuration key '', discarding."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Made anew before each import, so it holds the messages of this case alone.
        QBLogCapture capture;
        // The cases share m_config. That works because a successful import discards what the one
        // before stored, so their order does not matter.
        ASSERT_TRUE(import(c.text));
        EXPECT_EQ(member(m_config, c.name), c.stored);
        const std::vector<std::string> warnings = configWarnings(capture);
        // Equal sizes are required before the loop indexes both lists with the same i; a surplus
        // warning fails here too.
        ASSERT_EQ(warnings.size(), c.warnings.size());
        for (size_t i = 0; i < warnings.size(); ++i) {
            EXPECT_NE(warnings[i].find(c.warnings[i]), std::string::npos) << warnings[i];
        }
    }
}

// Without a readable client.ini the client still gets the defaults; a later failed import
// keeps the values it had.
TEST_F(CLIConfigTest, MissingFileGivesDefaultsOnceAndKeepsEarlierValues) {
    QBLogCapture capture;
    // The folder holds no client.ini yet. The result is false even though the defaults are filled
    // in, so false does not mean that the configuration is unusable.
    EXPECT_FALSE(CLIConfig::importFile(m_config, iniPath()));
    EXPECT_TRUE(capture.contains("Unable to load '" + iniPath() +
                                 "', no configuration data parsed. [[2] No such file or directory]"));
    EXPECT_EQ(CLIConfig::HttpLimit.calc64(m_config), 15);
    EXPECT_TRUE(CLIConfig::EnableEndgameForHttp.test(m_config));
    EXPECT_EQ(CLIConfig::httpversion.getString(m_config), "HTTP/1.1");
    // A failed import writes no JSON copy, although it has put defaults in memory.
    EXPECT_FALSE(std::filesystem::exists(iniPath() + ".json"));

    ASSERT_TRUE(import("HttpLimit=4\n12345_ReverifyOnShare=true\n"));
    m_dir.remove("client.ini");
    EXPECT_FALSE(CLIConfig::importFile(m_config, iniPath()));
    // 4 and not 15: once values are there, a failure does not fall back to the defaults, and the
    // customer section stays as well.
    EXPECT_EQ(CLIConfig::HttpLimit.calc64(m_config), 4);
    EXPECT_TRUE(CLIConfig::cidTest(m_config, 12345, CLIConfig::ReverifyOnShare));
}

// Only a regular file of at most 1 MiB is read: a FIFO must not block the start, a huge file
// must not fill the memory. Either keeps the defaults with a Warn.
TEST_F(CLIConfigTest, OnlyARegularFileOfAtMostOneMebibyteIsRead) {
    // A valid setting of 12 bytes at the front. HttpLimit then tells whether a file was read: 4 if
    // so, 15 if the defaults stand.
    const std::string line = "HttpLimit=4\n";
    std::string full = line;
    // Adds 1048564 signs to the 12 bytes, which gives exactly 1048576.
    full.resize(1024 * 1024, '#');  // "#..." is a comment line
    struct Case {
        const char* label;
        std::function<void(const std::string&)> make;
        const char* warning;  // empty: read
    };
    // The last two cases enclose the limit: 1048577 bytes are refused and 1048576 are read, so a
    // comparison that is off by one fails.
    const Case cases[] = {
        {"FIFO", [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
         "': it is not a regular file."},
        {"folder", [](const std::string& path) { std::filesystem::create_directory(path); },
         "': it is not a regular file."},
        {"200 MiB",  // sparse: costs no disk
         [&](const std::string& path) {
             m_dir.write("client.ini", line);
             // Lengthens the file to 209715200 bytes. The setting at its front is valid, so the
             // size alone has to lead to the refusal.
             ASSERT_EQ(::truncate(path.c_str(), 200 << 20), 0);
         },
         "': it is larger than 1048576 bytes."},
        {"one byte over", [&](const std::string&) { m_dir.write("client.ini", full + "#"); },
         "': it is larger than 1048576 bytes."},
        {"exactly the limit", [&](const std::string&) { m_dir.write("client.ini", full); }, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Clears what the case before left, be it a FIFO, a folder or a file; a folder could not
        // be made over the FIFO of the first case. A path that does not exist is no error.
        std::filesystem::remove_all(iniPath());
        c.make(iniPath());
        // A configuration per case: a failed import keeps values that are already there, so with a
        // shared one the 15 below would not prove that defaults were filled in.
        QBJsonLockingData config;
        QBLogCapture capture;
        const bool read = CLIConfig::importFile(config, iniPath());
        if (*c.warning == '\0') {
            EXPECT_TRUE(read);
            EXPECT_EQ(CLIConfig::HttpLimit.calc64(config), 4);
            continue;
        }
        EXPECT_FALSE(read);
        // The fragment begins with the quote that closes the path, so path and fragment join into
        // the exact message.
        EXPECT_TRUE(capture.contains("Not reading '" + iniPath() + c.warning)) << c.warning;
        EXPECT_EQ(CLIConfig::HttpLimit.calc64(config), 15);  // the default
    }
}

// An import replaces everything: values of the previous file that the new one lacks are gone.
TEST_F(CLIConfigTest, ImportReplacesTheWholeConfiguration) {
    ASSERT_TRUE(import("HttpLimit=4\nClientBinId=abc\n12345_ReverifyOnShare=true\n"));
    // The second file sets nothing, so a key with a default returns to it, while a key without one
    // and the customer section vanish.
    ASSERT_TRUE(import(""));
    EXPECT_EQ(member(m_config, "HttpLimit"), "15");
    EXPECT_EQ(member(m_config, "ClientBinId"), "absent");
    EXPECT_EQ(member(m_config, "CID_INFO"), "absent");
}

// client.ini.json is the whole configuration in one compact line, rewritten by every import.
TEST_F(CLIConfigTest, ImportWritesTheParsedConfigurationBeside) {
    ASSERT_TRUE(import("HttpLimit=4\n12345_ReverifyOnShare=true\nSTUNHostList=a,b\n"));
    const std::string written = QBTestTempDir::read(iniPath() + ".json");
    EXPECT_EQ(written.find('\n'), std::string::npos);
    std::unique_ptr<QBJsonData> parsed(QBJsonParse(written));
    ASSERT_NE(parsed, nullptr) << written;
    // Compares the trees, not their text: the file has to read back as the configuration held in
    // memory.
    EXPECT_TRUE(parsed->equals(m_config.getJsonData()));
    EXPECT_EQ(parsed->asObject()->size(),
              96u + 2u);  // the defaults (HttpLimit replaced), STUNHostList, CID_INFO
}

// A prefixed line lands in the section of CID_INFO named by the digits before the underscore. The
// cid readers look in that section alone and do not fall back to the general key, and the key's
// own readers do not look into a section. MapToCidZero is 0.25 in one place and 0.5 in the other,
// so a mix-up would show.
TEST_F(CLIConfigTest, PerCustomerValuesAreSeenOnlyByTheirReaders) {
    ASSERT_TRUE(
        import("12345_ReverifyOnShare=true\n"
               "ReverifyOnShare=true\n"
               "12345_BSFFrequency=3.7\n"
               "12345_MapToCidZero=0.25\n"
               "MapToCidZero=0.5\n"
               "007_RecordOpenFile=true\n"));
    EXPECT_TRUE(CLIConfig::cidTest(m_config, 12345, CLIConfig::ReverifyOnShare));
    // The general ReverifyOnShare is true, yet customer 678 gets false, having no section of its
    // own.
    EXPECT_FALSE(CLIConfig::cidTest(m_config, 678, CLIConfig::ReverifyOnShare));
    EXPECT_FALSE(CLIConfig::cidTest(m_config, 12345, CLIConfig::RecordOpenFile));
    // The number 7 is looked up without leading zeros, which does not match the section's name.
    EXPECT_FALSE(CLIConfig::cidTest(m_config, 7, CLIConfig::RecordOpenFile));  // "007" is never found
    // 3.7 is cut to 3, not rounded to 4.
    EXPECT_EQ(CLIConfig::cidCalc64(m_config, 12345, CLIConfig::BSFFrequency), 3);
    EXPECT_EQ(CLIConfig::cidCalc64(m_config, 678, CLIConfig::BSFFrequency), 0);
    EXPECT_TRUE(CLIConfig::cidContains(m_config, 12345));
    EXPECT_FALSE(CLIConfig::cidContains(m_config, 678));
    // Takes no key: what it reads is the customer's MapToCidZero.
    EXPECT_DOUBLE_EQ(CLIConfig::cidGetDouble(m_config, 12345), 0.25);
    EXPECT_DOUBLE_EQ(CLIConfig::cidGetDouble(m_config, 678), 0.0);
    EXPECT_DOUBLE_EQ(CLIConfig::MapToCidZero.getDouble(m_config), 0.5);
    // The stored 0.5 is cut to 0 here; getDouble keeps the fraction.
    EXPECT_EQ(CLIConfig::MapToCidZero.calc64(m_config), 0);
}

// Built from JSON because an import converts or drops such values: EnableEndgameForHttp=1, for
// example, is stored as false.
TEST_F(CLIConfigTest, PerCustomerValuesOfAnotherTypeWarnAndReadAsDefaults) {
    QBJsonLockingData config(
        QBJsonParse("{\"CID_INFO\":{\"5\":{\"ReverifyOnShare\":1,\"BSFFrequency\":\"x\",\"MapToCidZero\":"
                    "true},\"6\":7}}"));
    QBLogCapture capture;
    EXPECT_FALSE(CLIConfig::cidTest(config, 5, CLIConfig::ReverifyOnShare));
    EXPECT_EQ(CLIConfig::cidCalc64(config, 5, CLIConfig::BSFFrequency), 0);
    EXPECT_DOUBLE_EQ(CLIConfig::cidGetDouble(config, 5), 0.0);
    EXPECT_FALSE(CLIConfig::cidContains(config, 6));  // a section that is no object holds nothing
    const std::vector<std::string> warnings = configWarnings(capture);
    // One warning for each of the first three reads, in call order; cidContains adds none for
    // section 6.
    ASSERT_EQ(warnings.size(), 3u);
    EXPECT_NE(
        warnings[0].find("Called CLIConfig::cidTest() on non-boolean value '1' at key 'ReverifyOnShare' "
                         "in CID, '5', returning false."),
        std::string::npos);
    EXPECT_NE(warnings[1].find("Called CLIConfig::cidCalc64() on non-numeric value '\"x\"' at key "
                               "'BSFFrequency' in CID, '5', returning false."),
              std::string::npos);
    EXPECT_NE(warnings[2].find("on non-numeric value 'true' at key 'MapToCidZero' in CID, '5'"),
              std::string::npos);
}

// String elements are taken over without quotes, others as their compact JSON. No element is
// skipped, unlike at import, where a bad piece is left out.
TEST_F(CLIConfigTest, ArrayValuesBecomeTextLists) {
    QBJsonLockingData config(
        QBJsonParse("{\"CNHostList\":[\"a\",1,{\"x\":true}],\"STUNHostList\":\"nope\"}"));
    // The old entry shows that the list is replaced, not appended to. The two failing calls below
    // empty it as well.
    std::vector<std::string> out = {"stale"};
    CLIConfig::stringVectorFromJsonArray(config, CLIConfig::CNHostList, out);
    EXPECT_EQ(out, (std::vector<std::string>{"a", "1", "{\"x\":true}"}));

    // Set before the capture, so that the messages of the next two calls pass the filter. It does
    // not belong to the fixture, so it outlasts this test unless it is set again at the end.
    QBLog::channelConfig().setFilterFromString("*,INFO+");
    QBLogCapture capture;
    CLIConfig::stringVectorFromJsonArray(config, CLIConfig::STUNHostList, out);
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(
        capture.contains("Asked to vectorize client.ini key 'STUNHostList', but wasn't an QBJsonArray."));
    QBJsonLockingData empty;
    // Filled again, since the call before left the list empty and the check below would otherwise
    // prove nothing.
    out = {"stale"};
    CLIConfig::stringVectorFromJsonArray(empty, CLIConfig::CNHostList, out);
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(capture.contains(
        "Asked to vectorize client.ini key 'CNHostList', but couldn't find it in client.ini."));
    QBLog::channelConfig().setFilterFromString("");
}

// ClientBinId and DeployId together make the text and win over ClientIniKey, as the first case
// shows with abc, d1 and k. If one of the two is missing, ClientIniKey is given as it is; with
// none of the three the result is empty.
TEST_F(CLIConfigTest, ConfigurationVersion) {
    struct Case {
        const char* text;
        const char* version;
    };
    const Case cases[] = {
        {"ClientBinId=abc\nDeployId=d1\nClientIniKey=k", "win_abc_1.7.1.1-d1"},
        {"ClientBinId=abc\nClientIniKey=k", "k"},
        {"DeployId=d1\nClientIniKey=k", "k"},
        {"ClientBinId=abc\nDeployId=d1", "win_abc_1.7.1.1-d1"},
        {"", ""},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(import(c.text));
        EXPECT_EQ(CLIConfig::getConfigurationVersion(m_config), c.version) << c.text;
    }
}

// The dump is one header line and the indented JSON in blocks that each fit a log line.
TEST_F(CLIConfigTest, DumpLogsTheWholeConfigurationInBlocks) {
    // JSON does not escape the tilde and the rest of the dump does not use it, so counting it
    // later tells whether a piece was lost.
    ASSERT_TRUE(import("ClientDLLURL=" + std::string(5000, '~') + "\n12345_HttpLimit=2\n"));
    QBLogCapture capture;
    CLIConfig::logData(m_config);
    const std::vector<std::string> warnings = configWarnings(capture);
    // The header and at least two blocks; fewer would mean that the long value was not cut.
    ASSERT_GE(warnings.size(), 3u);
    EXPECT_NE(warnings[0].find("CLIConfig dump:"), std::string::npos);
    std::string dumped;
    // Starts behind the header, so i is the block number and the total is one less than the
    // warnings: four warnings give 1/3, 2/3 and 3/3.
    for (size_t i = 1; i < warnings.size(); ++i) {
        EXPECT_NE(warnings[i].find("BLOCK #" + std::to_string(i) + "/" + std::to_string(warnings.size() - 1)),
                  std::string::npos);
        dumped += warnings[i];
    }
    EXPECT_EQ(std::count(dumped.begin(), dumped.end(), '~'), 5000);  // cut across blocks, nothing lost
    EXPECT_NE(dumped.find("\"12345\""), std::string::npos);
}

// A reader never sees a configuration half imported: neither cleared nor only defaulted.
TEST_F(CLIConfigTest, ReadersNeverSeeAHalfImportedConfiguration) {
    m_dir.write("a.ini", "HttpLimit=4\n");
    m_dir.write("b.ini", "HttpLimit=9\n");
    // Done before the thread starts, so the reader's first look finds 4 and not a configuration
    // without an import.
    ASSERT_TRUE(CLIConfig::importFile(m_config, m_dir.path() + "/a.ini"));
    std::atomic<bool> done{false};
    std::atomic<int> bad{0};
    // Captures by reference, so done and bad have to outlive the thread; the join below sees to
    // that.
    std::thread reader([&] {
        while (!done.load()) {
            const int64_t value = CLIConfig::HttpLimit.calc64(m_config);
            // Either file may be in force at the moment of the read. A 15 would be the default,
            // seen before the file's line was applied.
            if (value != 4 && value != 9) {
                ++bad;
            }
        }
    });
    // Starts with b.ini because a.ini is in force, so each successful round switches the value
    // between 4 and 9 and gives the reader a chance to catch a gap.
    for (int i = 0; i < 200; ++i) {
        CLIConfig::importFile(m_config, m_dir.path() + (i % 2 == 0 ? "/b.ini" : "/a.ini"));
    }
    // Set after the last import, so the reader watches to the end; without it the join would wait
    // forever.
    done = true;
    reader.join();
    EXPECT_EQ(bad.load(), 0);
}

}  // namespace
