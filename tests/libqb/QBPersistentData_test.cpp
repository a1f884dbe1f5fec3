#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "PlatformFs.h"
#include "QBFileAttributes.h"
#include "QBFileCollection.h"
#include "QBGuards.h"
#include "QBJson.h"
#include "QBLogCapture.h"
#include "QBPersistable.h"
#include "QBPersistentData.h"
#include "QBSignals.h"
#include "QBSupportResourceCollection.h"
#include "QBTestKilledWriter.h"
#include "QBTestProgram.h"
#include "QBTestSeed.h"
#include "QBTestTempDir.h"
#include "QBTimeTestClock.h"

namespace {

namespace fs = std::filesystem;

std::unique_ptr<QBJsonObject> object(const std::string& json) {
    std::string errors;
    QBJsonData* value = QBJsonParse(json, &errors);
    if (value == nullptr || !value->isObject()) {
        ADD_FAILURE() << "bad test JSON: " << json << " " << errors;
        delete value;
        return std::make_unique<QBJsonObject>();
    }
    return std::unique_ptr<QBJsonObject>(value->asObject());
}

::testing::AssertionResult sameJson(const QBJsonObject& actual, const std::string& expected) {
    auto wanted = object(expected);
    if (actual.equals(wanted.get())) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "got " << actual.serialize(-1) << ", expected " << expected;
}

// A persistable that is one JSON object, saved whole.
class TestState : public QBPersistable {
public:
    QBJsonObject data;
    int postProcessCalls = 0;

    void loadJson(QBJsonObject* value) override {
        data = *value;
        delete value;
    }
    void postProcessImport() override { ++postProcessCalls; }
    void clear() override { data.clear(); }
    QBJsonObject* getJsonRepresentation() override { return new QBJsonObject(data); }
    QBJsonObject* getPersistedJsonRepresentation() override { return new QBJsonObject(data); }
};

// Records what the hooks were given.
class RecordingJournal : public QBPersistentData {
public:
    using QBPersistentData::QBPersistentData;
    std::vector<std::string> fullSaves;
    std::vector<std::string> changes;

protected:
    void onFullSave(uint64_t size) override {
        fullSaves.push_back(QBTestTempDir::read(getPath()));
        EXPECT_EQ(fullSaves.back().size(), size);
    }
    void onChangesPersisted(const std::string& text) override { changes.push_back(text); }
};

// A stream that hands its first `good` bytes to a real stream and then fails with ENOSPC.
struct CutStream {
    FILE* real = nullptr;
    size_t good = 0;

    static ssize_t write(void* cookie, const char* buffer, size_t size) {
        auto* self = static_cast<CutStream*>(cookie);
        const size_t n = std::min(size, self->good);
        if (n == 0) {
            errno = ENOSPC;
            return -1;
        }
        std::fwrite(buffer, 1, n, self->real);
        std::fflush(self->real);
        self->good -= n;
        return static_cast<ssize_t>(n);
    }
    static ssize_t readFails(void*, char*, size_t) {
        errno = EIO;
        return -1;
    }
    static int close(void* cookie) {
        auto* self = static_cast<CutStream*>(cookie);
        if (self->real != nullptr) {
            std::fclose(self->real);
        }
        delete self;
        return 0;
    }
};

// The real file system, with writes to one path cut short, reads of one path failing, or
// renames failing.
class FaultyFs : public PlatformFs {
public:
    std::string cutWritesOf;
    // Cuts the writes of the temporary files that an atomic save of that path makes instead.
    bool cutTemporaries = false;
    size_t goodBytes = 0;
    std::string failReadsOf;
    int renameErrno = 0;

    FILE* openStream(const char* path, const char* mode) override {
        const bool temporary = cutTemporaries && std::string(path).rfind(cutWritesOf + ".tmp.", 0) == 0;
        if ((cutTemporaries ? temporary : path == cutWritesOf) && mode[0] != 'r') {
            auto* cookie = new CutStream;
            cookie->real = PlatformFs::openStream(path, mode);
            cookie->good = goodBytes;
            return ::fopencookie(cookie, mode, {nullptr, &CutStream::write, nullptr, &CutStream::close});
        }
        if (path == failReadsOf && mode[0] == 'r') {
            return ::fopencookie(new CutStream, mode,
                                 {&CutStream::readFails, nullptr, nullptr, &CutStream::close});
        }
        return PlatformFs::openStream(path, mode);
    }
    int rename(const char* from, const char* to) override {
        if (renameErrno != 0) {
            errno = renameErrno;
            return -1;
        }
        return PlatformFs::rename(from, to);
    }
};

const char kExample[] = R"({
  "updates":
  {
    "a":
    {
      "x":1
    }
  }
}{
  "updates":
  {
    "b":
    {
      "y":true
    }
  }
}
{
  "updates":
  {
    "a":
    {
      "x":2
    }
  },
  "deletions":
  {
    "b":
    {
      "y":null
    }
  }
})";

// The first two records of the example: the full save of a = {x:1}, b = {y:true}.
const std::string kFullSave(kExample, std::string(kExample).find("}\n{") + 1);

class QBPersistentDataTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(dir.path().empty()); }

    QBPersistentData::PersistableMap map() { return {{"a", &a}, {"b", &b}}; }

    void setStart() {
        a.data = *object(R"({"x":1})");
        b.data = *object(R"({"y":true})");
    }

    // The files in the folder other than the journal.
    std::vector<std::string> otherFiles() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir.path())) {
            if (entry.path().filename() != "qze_state.json") {
                names.push_back(entry.path().filename().string());
            }
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    bool journalExists() const { return fs::exists(path); }
    std::string fileText() const { return QBTestTempDir::read(path); }

    QBTestTempDir dir;
    const std::string path = dir.path() + "/qze_state.json";
    TestState a;
    TestState b;
};

TEST_F(QBPersistentDataTest, WritesTheDocumentedFormatByteForByte) {
    RecordingJournal journal(map(), path);
    setStart();
    ASSERT_TRUE(journal.saveAll());
    EXPECT_EQ(fileText(), kFullSave);
    ASSERT_EQ(journal.fullSaves.size(), 1u);
    EXPECT_EQ(journal.fullSaves[0], kFullSave);

    a.data = *object(R"({"x":2})");
    b.data.clear();
    journal.persistChanges();
    EXPECT_EQ(fileText(), kExample);
    ASSERT_EQ(journal.changes.size(), 1u);
    EXPECT_EQ(journal.changes[0], std::string(kExample).substr(kFullSave.size()));

    // Nothing changed since: nothing is appended, the hook still hears of it.
    journal.persistChanges();
    EXPECT_EQ(fileText(), kExample);
    EXPECT_EQ(journal.changes.back(), "\n");

    TestState a2;
    TestState b2;
    QBPersistentData reader({{"a", &a2}, {"b", &b2}}, path);
    reader.load();
    EXPECT_TRUE(sameJson(a2.data, R"({"x":2})"));
    EXPECT_TRUE(sameJson(b2.data, "{}"));
}

// The journal holds what callers keep to themselves: what it writes is 0600 (a full save, an append
// that makes the file anew), and a load makes the journal and the files named after it 0600 where
// an earlier version left them open, and removes the temporary files of full saves that a killed
// process left (never those of a process that runs). Other files of the folder are not touched.
TEST_F(QBPersistentDataTest, ItsFilesArePrivateAndALoadTidiesWhatKilledSavesLeft) {
    const auto modeOf = [](const std::string& file) {
        struct stat st {};
        return ::lstat(file.c_str(), &st) == 0 ? st.st_mode & 0777 : 0u;
    };
    setStart();
    {
        QBPersistentData journal(map(), path);
        ASSERT_TRUE(journal.saveAll());
        EXPECT_EQ(modeOf(path), 0600u);
        ASSERT_TRUE(fs::remove(path));
        a.data = *object(R"({"x":3})");
        journal.persistChanges();  // appended: the file is made anew
        EXPECT_EQ(modeOf(path), 0600u);
    }

    const pid_t ended = qbtest::endedProcessId();
    const qbtest::RunningProcess runs;
    ASSERT_GT(ended, 0);
    ASSERT_GT(runs.pid(), 0);
    const std::string killed = path + ".tmp." + std::to_string(ended) + ".4";
    const std::string running = path + ".tmp." + std::to_string(runs.pid()) + ".0";
    const std::string own = path + ".tmp." + std::to_string(::getpid()) + ".9";
    const std::vector<std::pair<std::string, mode_t>> open = {
        {path, 0644},
        {path + ".bad-231201_120000", 0644},
        {path + ".set-aside", 0640},
        {killed, 0644},
        {running, 0644},
        {own, 0644},
        {path + "x", 0644},
        {dir.path() + "/other", 0666},
    };
    for (const auto& [file, mode] : open) {
        if (file != path) {
            dir.write(fs::path(file).filename().string(), "bytes");
        }
        ASSERT_EQ(::chmod(file.c_str(), mode), 0);
    }

    QBLogCapture capture;
    QBPersistentData journal(map(), path);
    journal.load();
    EXPECT_TRUE(sameJson(a.data, R"({"x":3})"));
    for (const std::string& file : {path, path + ".bad-231201_120000", path + ".set-aside", running}) {
        EXPECT_EQ(modeOf(file), 0600u) << file;
    }
    EXPECT_TRUE(capture.contains("The state's file '" + path +
                                 "' was open to other accounts (mode 0644); it is 0600 now."));
    EXPECT_FALSE(fs::exists(killed));
    EXPECT_FALSE(fs::exists(own)) << "no save of this journal runs while it loads";
    EXPECT_TRUE(capture.contains("Removed '" + killed + "'"));
    EXPECT_EQ(modeOf(path + "x"), 0644u);
    EXPECT_EQ(modeOf(dir.path() + "/other"), 0666u);
}

TEST_F(QBPersistentDataTest, MissingOrBlankFileLoadsEmptyWithoutComplaint) {
    const struct {
        const char* label;
        bool present;
        const char* content;
    } cases[] = {{"missing", false, ""}, {"empty", true, ""}, {"blanks", true, " \n\t\r\n"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        dir.remove("qze_state.json");
        if (c.present) {
            dir.write("qze_state.json", c.content);
            ::chmod(path.c_str(), 0600);  // as this version writes it
        }
        setStart();
        a.postProcessCalls = b.postProcessCalls = 0;
        QBLogCapture capture;
        QBPersistentData journal(map(), path);
        journal.load();
        EXPECT_TRUE(a.data.empty());
        EXPECT_TRUE(b.data.empty());
        EXPECT_EQ(a.postProcessCalls, 1);
        EXPECT_EQ(b.postProcessCalls, 1);
        EXPECT_TRUE(capture.lines().empty()) << capture.lines()[0].text;
        EXPECT_EQ(journalExists(), c.present);
        EXPECT_TRUE(otherFiles().empty());
    }
}

// A cut anywhere inside the last record loses only that record.
TEST_F(QBPersistentDataTest, CutTailKeepsEveryEarlierRecordAndTheNextSaveIsFull) {
    const std::string example = kExample;
    for (size_t cut = kFullSave.size() + 2; cut < example.size(); ++cut) {
        SCOPED_TRACE(cut);
        dir.write("qze_state.json", example.substr(0, cut));
        QBLogCapture capture;
        RecordingJournal journal(map(), path);
        journal.load();
        EXPECT_TRUE(sameJson(a.data, R"({"x":1})"));
        EXPECT_TRUE(sameJson(b.data, R"({"y":true})"));
        EXPECT_TRUE(capture.contains("Error loading data from " + path + ": "));
        EXPECT_TRUE(otherFiles().empty());

        journal.persistChanges();
        EXPECT_EQ(journal.fullSaves.size(), 1u);
        EXPECT_EQ(fileText(), kFullSave);
    }
}

// A bad record in the middle is skipped: the ones before and behind it are used, the file is
// copied aside, and the next write replaces the whole file.
TEST_F(QBPersistentDataTest, BadRecordInTheMiddleIsSkipped) {
    const std::string change1 = "\n{\"updates\":{\"a\":{\"x\":2}},\"deletions\":{\"b\":{\"y\":null}}}";
    const std::string later = "\n{\"updates\":{\"a\":{\"late\":1},\"b\":{\"late\":1}}}";
    const struct {
        const char* label;
        const char* record;
        const char* error;
    } cases[] = {
        {"cut", "\n{\n  \"updates\":\n  {\n    \"a\":", "Error loading data from "},
        {"not an object", "\n[1,2]", "Can only merge QBJsonObject data types! Got: [1,2]"},
        {"updates not an object", "\n{\"updates\":3}",
         "Found update JSON of non-object type, aborting import. Got: 3"},
        {"deletions not an object", "\n{\"deletions\":\"b\"}",
         "Found deletions JSON of non-object type, aborting import. Got: \"b\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        for (const auto& name : otherFiles()) {
            dir.remove(name);
        }
        const std::string original = kFullSave + change1 + c.record + later;
        dir.write("qze_state.json", original);
        QBLogCapture capture;
        QBPersistentData journal(map(), path);
        journal.load();
        EXPECT_TRUE(sameJson(a.data, R"({"x":2,"late":1})"));
        EXPECT_TRUE(sameJson(b.data, R"({"late":1})"));
        EXPECT_TRUE(capture.contains(c.error));
        // What the bad record held is kept in a copy before the full save replaces the file.
        const std::string record = "cannot be read at record 4 (byte offset " +
                                   std::to_string(kFullSave.size() + change1.size() + 1) +
                                   "), which is skipped; a copy is kept as '";
        EXPECT_TRUE(capture.contains(record)) << record;
        const std::vector<std::string> aside = otherFiles();
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(aside[0].rfind("qze_state.json.bad-", 0), 0u) << aside[0];
        EXPECT_EQ(QBTestTempDir::read(dir.path() + "/" + aside[0]), original);
        EXPECT_TRUE(journal.isFullSaveDue());

        a.data.set("x", new QBJsonNumber(9));
        journal.persistChanges();
        QBJsonObject merged;
        std::string errors;
        EXPECT_TRUE(QBPersistentData::mergeJournal(path, errors, merged)) << errors;
        EXPECT_TRUE(sameJson(merged, R"({"a":{"x":9,"late":1},"b":{"late":1}})"));
    }
}

// Twelve downloads, each written by its own change record as the writer writes them, and one
// damaged byte in the sixth: the other eleven load, whichever byte it is. Damage the reader can
// see (a quote, a brace, a colon, a letter in a number, the closing brace) skips that record
// alone, with its log line and a copy of the file aside; damage that still reads as JSON (a letter
// in a name or a string, a blank for the line feed) changes that record and no other. A line feed
// between two records damaged into anything else ("}x{") loses neither of them.
TEST_F(QBPersistentDataTest, OneDamagedByteInAMiddleRecordLosesNoOtherRecord) {
    QBTimeTestClock clock(0);
    clock.setSeconds(1700000000);  // 2023-11-14 22:13:20 UTC
    const auto download = [](int n) {
        char name[8];
        std::snprintf(name, sizeof name, "d%02d", n);
        return std::string(name);
    };
    const auto downloadJson = [](int n) {
        return "{\"url\":\"http://origin.test/file" + std::to_string(n) +
               ".bin\",\"status\":\"WAITING\",\"n\":" + std::to_string(1000 + n) + "}";
    };
    std::string original;
    {
        QBPersistentData writer({{"a", &a}}, path);
        a.data.set(download(1), object(downloadJson(1)).release());
        ASSERT_TRUE(writer.saveAll());
        for (int n = 2; n <= 12; ++n) {
            a.data.set(download(n), object(downloadJson(n)).release());
            writer.persistChanges();
        }
        original = fileText();
    }
    // The sixth record begins at the fifth line that opens one.
    size_t record6 = 0;
    for (int n = 2; n <= 6; ++n) {
        record6 = original.find("\n{", record6 + 1) + 1;
    }
    const size_t record7 = original.find("\n{", record6) + 1;
    const std::string sixth = original.substr(record6, record7 - record6);
    ASSERT_NE(sixth.find("\"d06\""), std::string::npos) << sixth;
    const auto in6 = [&](const std::string& piece, size_t plus) {
        return record6 + sixth.find(piece) + plus;
    };
    // What the reader makes of the damage.
    enum Effect {
        kChanged,  // it still reads as JSON: the record changes, no other
        kSkipped,  // the reader sees it: the record is skipped, the file is copied aside
        kSeen,     // the reader sees it between two records: both load, the file is copied aside
    };
    const struct {
        const char* label;
        size_t at;
        char byte;
        Effect effect;
    } cases[] = {
        {"a letter in the part name", in6("updates", 2), 'q', kSkipped},
        {"the quote before a label", in6("\"a\"", 0), '#', kSkipped},
        {"the quote after a download's name", in6("\"d06\"", 4), 'x', kSkipped},
        {"a letter in a download's name", in6("d06", 1), '7', kChanged},
        {"a letter in a member name", in6("\"status\"", 2), 'x', kChanged},
        {"a letter in a string value", in6("WAITING", 1), 'Q', kChanged},
        {"a digit of a number", in6("1006", 1), 'x', kSkipped},
        {"a colon", in6("\"n\":", 3), ';', kSkipped},
        {"the record's opening brace", record6, '[', kSkipped},
        {"a brace inside", record6 + sixth.find('{', 1), 'x', kSkipped},
        {"the record's closing brace", record7 - 2, ')', kSkipped},
        {"the line feed before the record as a blank", record6 - 1, ' ', kChanged},
        {"the line feed before the record as a letter", record6 - 1, 'x', kSeen},
        {"the line feed before the record as a quote", record6 - 1, '"', kSeen},
        {"the line feed before the record as a closing brace", record6 - 1, '}', kSeen},
        {"the line feed before the record as an opening brace", record6 - 1, '{', kSeen},
        {"the line feed before the record as a bracket", record6 - 1, '[', kSeen},
        {"the line feed behind the record as a letter", record7 - 1, 'x', kSeen},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        for (const auto& name : otherFiles()) {
            dir.remove(name);
        }
        std::string damaged = original;
        ASSERT_LT(c.at, damaged.size());
        ASSERT_NE(damaged[c.at], c.byte);
        damaged[c.at] = c.byte;
        dir.write("qze_state.json", damaged);
        a.data.clear();
        QBLogCapture capture;
        QBPersistentData journal({{"a", &a}}, path);
        journal.load();
        for (int n = 1; n <= 12; ++n) {
            if (n == 6 && c.effect != kSeen) {
                continue;
            }
            const QBJsonData* loaded = a.data.get(download(n));
            ASSERT_NE(loaded, nullptr) << download(n) << " of " << a.data.serialize(-1);
            EXPECT_TRUE(loaded->equals(object(downloadJson(n)).get())) << loaded->serialize(-1);
        }
        if (c.effect != kChanged) {
            EXPECT_EQ(a.data.size(), c.effect == kSkipped ? 11u : 12u) << a.data.serialize(-1);
            EXPECT_EQ(otherFiles(), std::vector<std::string>{"qze_state.json.bad-231114_221320"});
            EXPECT_EQ(QBTestTempDir::read(path + ".bad-231114_221320"), damaged);
        }
        EXPECT_TRUE(journal.saveAll());
    }
}

// One damaged byte in record 2 of a 40-record journal: the load and the full save that follows
// it keep the original bytes aside, the Warn names the record that was skipped, and the 38
// change records behind it are used.
TEST_F(QBPersistentDataTest, DamagedRecordKeepsTheWholeFileAsideBeforeTheFullSave) {
    QBTimeTestClock clock(0);
    clock.setSeconds(1700000000);  // 2023-11-14 22:13:20 UTC
    std::string original;
    {
        setStart();
        QBPersistentData writer(map(), path);
        ASSERT_TRUE(writer.saveAll());
        for (int i = 0; i < 38; ++i) {
            a.data.set("n", new QBJsonNumber(i));
            writer.persistChanges();
        }
        original = fileText();
    }
    const size_t record2 = kFullSave.find("}{") + 1;
    ASSERT_EQ(original.compare(0, kFullSave.size(), kFullSave), 0);
    const size_t updatesName = original.find("\"updates\"", record2) + 1;
    const std::string stopped =
        "cannot be read at record 2 (byte offset " + std::to_string(record2) + "), which is skipped";
    const struct {
        const char* label;
        size_t at;
        char byte;
        std::string warning;
    } cases[] = {
        {"quote", updatesName - 1, '#', stopped},
        {"opening brace", record2, '[', stopped},
        {"brace of a label", original.find("{", original.find("\"b\"", record2)), 'x', stopped},
        {"colon", original.find(":", record2), ';', stopped},
        {"misspelt part name", updatesName + 1, 'q',
         "Record 2 (byte offset " + std::to_string(record2) + ") of '" + path +
             "' holds the unknown part 'uqdates'; it is not loaded."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        for (const auto& name : otherFiles()) {
            dir.remove(name);
        }
        std::string damaged = original;
        damaged[c.at] = c.byte;
        dir.write("qze_state.json", damaged);
        a.data.clear();
        QBLogCapture capture;
        QBPersistentData journal(map(), path);
        journal.load();
        EXPECT_TRUE(journal.saveAll());
        EXPECT_TRUE(capture.contains(c.warning)) << c.warning;
        EXPECT_TRUE(sameJson(a.data, R"({"x":1,"n":37})"));
        EXPECT_EQ(otherFiles(), std::vector<std::string>{"qze_state.json.bad-231114_221320"});
        EXPECT_EQ(QBTestTempDir::read(path + ".bad-231114_221320"), damaged);
    }

    // A cut last record is the expected end of an interrupted append: nothing is kept aside.
    for (const auto& name : otherFiles()) {
        dir.remove(name);
    }
    dir.write("qze_state.json", original.substr(0, original.size() - 5));
    QBPersistentData journal(map(), path);
    journal.load();
    EXPECT_TRUE(sameJson(a.data, R"({"x":1,"n":36})"));
    EXPECT_TRUE(otherFiles().empty());
}

TEST_F(QBPersistentDataTest, MergeAppliesRecordsInOrderUpdatesBeforeDeletions) {
    const struct {
        const char* label;
        const char* text;
        const char* merged;
    } cases[] = {
        {"adjacent records", R"({"updates":{"a":{"x":1}}}{"updates":{"a":{"y":2}}})",
         R"({"a":{"x":1,"y":2}})"},
        {"written and removed in one record", R"({"updates":{"a":{"x":1}},"deletions":{"a":{"x":null}}})",
         R"({"a":{}})"},
        {"removed then written again", R"({"deletions":{"a":{"x":null}}} {"updates":{"a":{"x":3}}})",
         R"({"a":{"x":3}})"},
        {"nested paths",
         R"({"updates":{"a":{"o":{"p":1,"q":2}}}} {"updates":{"a":{"o":{"p":5}}},"deletions":{"a":{"o":{"q":null}}}})",
         R"({"a":{"o":{"p":5}}})"},
        {"arrays replaced whole", R"({"updates":{"a":{"l":[1,2,3]}}} {"updates":{"a":{"l":[4]}}})",
         R"({"a":{"l":[4]}})"},
        {"other members ignored", R"({"other":5,"updates":{"a":{"x":1}}})", R"({"a":{"x":1}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        dir.write("qze_state.json", c.text);
        QBJsonObject merged;
        merged.set("a", new QBJsonObject());
        std::string errors = "stale";
        EXPECT_TRUE(QBPersistentData::mergeJournal(path, errors, merged));
        EXPECT_EQ(errors, "");
        EXPECT_TRUE(sameJson(merged, c.merged));
    }
}

TEST_F(QBPersistentDataTest, NonObjectLabelStateLeavesThatPersistableEmpty) {
    dir.write("qze_state.json", R"({"updates":{"a":5,"b":{"y":1}}})");
    QBLogCapture capture;
    QBPersistentData journal(map(), path);
    journal.load();
    EXPECT_TRUE(a.data.empty());
    EXPECT_TRUE(sameJson(b.data, R"({"y":1})"));
    EXPECT_TRUE(capture.contains("Tried to load non-object JSON into object "));
    EXPECT_TRUE(capture.contains("TestState. Aborting. Got: 5"));
    EXPECT_EQ(a.postProcessCalls, 1);
    EXPECT_EQ(b.postProcessCalls, 1);
}

// A file that cannot be used from its start is moved aside before anything can overwrite it.
TEST_F(QBPersistentDataTest, UnusableFileIsKeptAsideNotOverwritten) {
    QBTimeTestClock clock(0);
    clock.setSeconds(1700000000);  // 2023-11-14 22:13:20 UTC
    const std::string aside = path + ".bad-231114_221320";
    const struct {
        const char* label;
        const char* content;
        bool readFails;
        const char* reason;
    } cases[] = {
        {"not JSON", "not json at all", false, "cannot be read from its first record"},
        {"first record cut", "{\n  \"updates\":", false, "cannot be read from its first record"},
        {"first record not an object", "[1]", false, "cannot be read from its first record"},
        {"first updates not an object", "{\"updates\":\"x\"}", false, "cannot be read from its first record"},
        {"read error", "{\"updates\":{\"a\":{\"x\":1}}}", true, "cannot be read"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        for (const auto& name : otherFiles()) {
            dir.remove(name);
        }
        dir.write("qze_state.json", c.content);
        setStart();
        QBLogCapture capture;
        QBPersistentData journal(map(), path);
        {
            FaultyFs faulty;
            faulty.failReadsOf = c.readFails ? path : "";
            PlatformFsOverride use(faulty);
            journal.load();
        }
        EXPECT_TRUE(a.data.empty());
        EXPECT_FALSE(journalExists());
        EXPECT_EQ(otherFiles(), std::vector<std::string>{"qze_state.json.bad-231114_221320"});
        EXPECT_EQ(QBTestTempDir::read(aside), c.content);
        EXPECT_TRUE(capture.contains("The state file '" + path + "' " + c.reason + "; kept aside as '" +
                                     aside + "'."));

        a.data.set("x", new QBJsonNumber(1));
        journal.persistChanges();
        EXPECT_EQ(QBTestTempDir::read(aside), c.content);
        EXPECT_TRUE(journalExists());
    }

    // A second bad file within the same second does not replace the first one.
    dir.write("qze_state.json", "second bad file");
    QBPersistentData journal(map(), path);
    journal.load();
    EXPECT_EQ(QBTestTempDir::read(aside + "-2"), "second bad file");
    EXPECT_FALSE(QBTestTempDir::read(aside).empty());
}

TEST_F(QBPersistentDataTest, UnusableFileThatCannotBeMovedIsNeverWritten) {
    dir.write("qze_state.json", "garbage");
    FaultyFs faulty;
    faulty.renameErrno = EACCES;
    PlatformFsOverride use(faulty);
    QBLogCapture capture;
    RecordingJournal journal(map(), path);
    journal.load();
    EXPECT_TRUE(capture.contains("cannot be moved aside; it will not be overwritten."));

    a.data.set("x", new QBJsonNumber(1));
    EXPECT_FALSE(journal.saveAll());
    journal.persistChanges();
    EXPECT_EQ(fileText(), "garbage");
    EXPECT_TRUE(journal.fullSaves.empty());
    EXPECT_TRUE(otherFiles().empty());
}

// A full save that fails on the way leaves the previous file as it was, and nothing counts as
// saved: the next persistChanges writes the whole state again.
TEST_F(QBPersistentDataTest, FailedFullSaveKeepsTheOldFileWhole) {
    const struct {
        const char* label;
        size_t goodBytes;
        int renameErrno;
    } cases[] = {{"no space at all", 0, 0}, {"cut after 20 bytes", 20, 0}, {"rename refused", SIZE_MAX, EIO}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        setStart();
        RecordingJournal journal(map(), path);
        ASSERT_TRUE(journal.saveAll());
        a.data = *object(R"({"x":2,"grown":"a longer state than before"})");
        b.data.clear();
        {
            FaultyFs faulty;
            if (c.renameErrno == 0) {
                faulty.cutWritesOf = path;
                faulty.cutTemporaries = true;
                faulty.goodBytes = c.goodBytes;
            }
            faulty.renameErrno = c.renameErrno;
            PlatformFsOverride use(faulty);
            QBLogCapture capture;
            EXPECT_FALSE(journal.saveAll());
            EXPECT_TRUE(capture.contains("the previous file is kept"));
        }
        EXPECT_EQ(fileText(), kFullSave);
        EXPECT_TRUE(otherFiles().empty());
        EXPECT_EQ(journal.fullSaves.size(), 1u);
        EXPECT_TRUE(journal.isFullSaveDue());

        journal.persistChanges();
        EXPECT_EQ(journal.fullSaves.size(), 2u);
        TestState a2;
        TestState b2;
        QBPersistentData reader({{"a", &a2}, {"b", &b2}}, path);
        reader.load();
        EXPECT_TRUE(sameJson(a2.data, R"({"x":2,"grown":"a longer state than before"})"));
        EXPECT_TRUE(sameJson(b2.data, "{}"));
    }
}

// An append that fails, or writes part of the record, leaves a cut record in the file; the next
// persistChanges must not append behind it.
// Under a file-size limit a save past it fails and is reported; the process goes on (SIGXFSZ
// is ignored) and the previous file stays whole.
TEST_F(QBPersistentDataTest, SaveOverTheFileSizeLimitFailsAndIsReported) {
    setStart();
    {
        QBPersistentData journal(map(), path);
        ASSERT_TRUE(journal.saveAll());
    }
    const std::string before = fileText();
    EXPECT_EXIT(
        {
            QBThreadInit();
            struct rlimit limit;
            limit.rlim_cur = limit.rlim_max = 4096;
            setrlimit(RLIMIT_FSIZE, &limit);
            a.data.set("big", new QBJsonString(std::string(8192, 'x')));
            QBLogCapture capture;
            QBPersistentData journal(map(), path);
            const bool saved = journal.saveAll();
            const bool reported = capture.contains("Couldn't save the state to '" + path + "'");
            _exit(!saved && reported && journal.isFullSaveDue() && fileText() == before ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
    EXPECT_EQ(fileText(), before);
}

TEST_F(QBPersistentDataTest, FailedAppendMakesTheNextPersistAFullSave) {
    for (size_t goodBytes : {size_t{0}, size_t{1}, size_t{15}}) {
        SCOPED_TRACE(goodBytes);
        setStart();
        RecordingJournal journal(map(), path);
        ASSERT_TRUE(journal.saveAll());
        a.data.set("x", new QBJsonNumber(2));
        {
            FaultyFs faulty;
            faulty.cutWritesOf = path;
            faulty.goodBytes = goodBytes;
            PlatformFsOverride use(faulty);
            QBLogCapture capture;
            journal.persistChanges();
            EXPECT_TRUE(
                capture.contains("Couldn't append to '" + path + "'; the next save writes the whole file."));
        }
        EXPECT_EQ(fileText().size(), kFullSave.size() + goodBytes);
        EXPECT_TRUE(journal.isFullSaveDue());

        b.data.set("z", new QBJsonString("after"));
        journal.persistChanges();
        EXPECT_EQ(journal.fullSaves.size(), 2u);
        journal.persistChanges();  // back to appending (nothing to append)
        EXPECT_FALSE(journal.isFullSaveDue());

        QBJsonObject merged;
        std::string errors;
        EXPECT_TRUE(QBPersistentData::mergeJournal(path, errors, merged)) << errors;
        EXPECT_TRUE(sameJson(merged, R"({"a":{"x":2},"b":{"y":true,"z":"after"}})"));
    }
}

// The journal's folder may be one where other accounts can make names: what stands at the
// journal's name in place of its file (a link to another file, or its second name) is never
// appended to; the append fails and the full save after it puts a file of its own at the name.
TEST_F(QBPersistentDataTest, AnAppendNeverGoesThroughALinkOrASecondName) {
    for (const bool symbolic : {true, false}) {
        SCOPED_TRACE(symbolic ? "a link" : "a second name");
        setStart();
        RecordingJournal journal(map(), path);
        ASSERT_TRUE(journal.saveAll());
        const std::string other = dir.path() + "/other-file";
        dir.write("other-file", "not the journal");
        fs::remove(path);
        if (symbolic) {
            fs::create_symlink(other, path);
        } else {
            fs::create_hard_link(other, path);
        }
        a.data.set("x", new QBJsonNumber(2));
        {
            QBLogCapture capture;
            journal.persistChanges();
            EXPECT_TRUE(
                capture.contains("Couldn't append to '" + path + "'; the next save writes the whole file."));
        }
        EXPECT_EQ(QBTestTempDir::read(other), "not the journal");
        journal.persistChanges();
        EXPECT_EQ(QBTestTempDir::read(other), "not the journal");
        EXPECT_FALSE(fs::is_symlink(path));
        EXPECT_EQ(fs::hard_link_count(path), 1u);
        QBJsonObject merged;
        std::string errors;
        EXPECT_TRUE(QBPersistentData::mergeJournal(path, errors, merged)) << errors;
        EXPECT_TRUE(sameJson(merged, R"({"a":{"x":2},"b":{"y":true}})"));
        fs::remove(other);
    }
}

TEST_F(QBPersistentDataTest, FirstPersistWithoutSavedCopiesWritesTheWholeFile) {
    dir.write("qze_state.json", R"({"updates":{"a":{"stale":1}}})");
    setStart();
    RecordingJournal journal(map(), path);
    journal.persistChanges();
    EXPECT_EQ(fileText(), kFullSave);

    // So does the first one after the persistables were replaced.
    journal.setPersistableMap({{"a", &a}});
    journal.persistChanges();
    EXPECT_EQ(journal.fullSaves.size(), 2u);
    EXPECT_EQ(fileText(), kFullSave.substr(0, kFullSave.find("}{") + 1));
}

TEST_F(QBPersistentDataTest, NullPersistableIsAnAssertionFailure) {
    EXPECT_EXIT(QBPersistentData({{"a", &a}, {"n", nullptr}}, path), testing::ExitedWithCode(255), "");
    QBPersistentData journal(map(), path);
    EXPECT_EXIT(journal.setPersistableMap({{"n", nullptr}}), testing::ExitedWithCode(255), "");
}

// The file records as the client saves them: only what changed, only persisted members.
TEST_F(QBPersistentDataTest, FileRecordChangesAppendOnlyTheChangedMembers) {
    QBFileCollection files;
    RecordingJournal journal({{"files", &files}}, path);
    const std::string key = QBFileAttributes::makeFileKey(7, "http://host/f.bin");
    auto record = files.createAndAdd(key);
    record->setInt64(QBFileAttributes::CID, 7);
    record->setString(QBFileAttributes::URL, "http://host/f.bin");
    record->setString(QBFileAttributes::STATUS, "DOWNLOADING");
    record->setInt64(QBFileAttributes::PROGRESS, 5);
    ASSERT_TRUE(journal.saveAll());

    const auto appended = [&]() {
        journal.persistChanges();
        return object(journal.changes.back() == "\n" ? "{}" : journal.changes.back());
    };
    const std::string at = "{\"files\":{\"" + key + "\":";

    record->setInt64(QBFileAttributes::PROGRESS, 6);
    EXPECT_TRUE(sameJson(*appended(), "{\"updates\":" + at + "{\"progress\":6}}}}"));

    record->setInt64(QBFileAttributes::DOWNLOAD_RATE, 1000);  // never saved
    EXPECT_TRUE(sameJson(*appended(), "{}"));

    QBJsonArray* servers = new QBJsonArray();
    servers->append(new QBJsonString("e1"));
    record->getData().replace(QBFileAttributes::DREVIKS.toString(), servers);
    appended();
    record->getData().getArray(QBFileAttributes::DREVIKS.toString())->append(new QBJsonString("e2"));
    EXPECT_TRUE(sameJson(*appended(), "{\"updates\":" + at + "{\"dreviks\":[\"e1\",\"e2\"]}}}}"));

    files.remove(key);
    EXPECT_TRUE(sameJson(*appended(), "{\"deletions\":" + at + "null}}}"));

    QBFileCollection reloaded;
    reloaded.createAndAdd("stale");
    QBPersistentData reader({{"files", &reloaded}}, path);
    reader.load();
    EXPECT_EQ(reloaded.size(), 0u);
}

// A file record under customer id cid for the URL numbered n, with what every file record holds.
QBJsonDictionaryCollection::Record addFile(QBJsonDictionaryCollection& files, int cid, int n) {
    const std::string url = "http://host/f" + std::to_string(n);
    auto record = files.createAndAdd(QBFileAttributes::makeFileKey(cid, url));
    if (record) {
        record->setInt64(QBFileAttributes::CID, cid);
        record->setString(QBFileAttributes::URL, url);
        record->setString(QBFileAttributes::STATUS, "DOWNLOADING");
        record->setInt64(QBFileAttributes::PROGRESS, n);
    }
    return record;
}

// What the file holds for the label, read back record by record.
std::unique_ptr<QBJsonObject> journalState(const std::string& path, const std::string& label) {
    QBJsonObject merged;
    std::string errors;
    EXPECT_TRUE(QBPersistentData::mergeJournal(path, errors, merged)) << errors;
    const QBJsonData* state = merged.get(label);
    return std::unique_ptr<QBJsonObject>(state != nullptr && state->isObject()
                                             ? static_cast<QBJsonObject*>(state->clone())
                                             : new QBJsonObject());
}

// Only collections known to save their records as they are let a pass look at the changed records
// alone; any other is compared whole. A record that the export moves ("cidUpgradedFrom") stops
// the tracking until it is gone.
TEST_F(QBPersistentDataTest, OnlyRecordsSavedAsTheyAreAreTracked) {
    class DerivedFiles : public QBFileCollection {};
    class DerivedRecord : public QBFileAttributes {};
    QBFileCollection plain;
    QBFileCollection upgraded;
    DerivedFiles derived;
    QBFileCollection foreignRecord;
    QBSupportResourceCollection resources;
    for (QBJsonDictionaryCollection* files :
         std::initializer_list<QBJsonDictionaryCollection*>{&plain, &upgraded, &derived, &foreignRecord}) {
        addFile(*files, 0, 1);
        addFile(*files, 7, 2);
    }
    upgraded.get(QBFileAttributes::makeFileKey(0, "http://host/f1"))
        ->setInt64(QBFileAttributes::CID_UPGRADED_FROM, 5);
    foreignRecord.add("7:http://host/other", std::make_shared<DerivedRecord>());
    resources.createAndAdd("d:r");
    const struct {
        const char* name;
        QBPersistable* persistable;
        bool tracked;
    } cases[] = {
        {"file records", &plain, true},
        {"a record moved on export", &upgraded, false},
        {"a derived collection", &derived, false},
        {"a record of a derived class", &foreignRecord, false},
        {"support resources", &resources, false},
        {"a persistable saved whole", &a, false},
    };
    for (const auto& c : cases) {
        QBPersistentData journal({{"x", c.persistable}}, path);
        ASSERT_TRUE(journal.saveAll()) << c.name;
        EXPECT_EQ(journal.isLabelTracked("x"), c.tracked) << c.name;
        journal.setChangeTracking(false);
        EXPECT_FALSE(journal.isLabelTracked("x")) << c.name;
    }

    // Once the moved record is back to normal, the next pass tracks again.
    RecordingJournal journal({{"files", &upgraded}}, path);
    ASSERT_TRUE(journal.saveAll());
    upgraded.get(QBFileAttributes::makeFileKey(0, "http://host/f1"))
        ->erase(QBFileAttributes::CID_UPGRADED_FROM);
    journal.persistChanges();
    EXPECT_TRUE(journal.isLabelTracked("files"));
    EXPECT_NE(journal.changes.back().find("\"5:http://host/f1\":null"), std::string::npos)
        << journal.changes.back();
}

// Two journals over the same records, one looking at the changed records only and one comparing
// the whole state, write the same text pass after pass, whatever the records go through.
TEST_F(QBPersistentDataTest, TrackedPassesWriteWhatWholeComparisonsWrite) {
    QBFileCollection files;
    TestState other;
    RecordingJournal tracked({{"files", &files}, {"other", &other}}, path);
    const std::string wholePath = dir.path() + "/whole.json";
    RecordingJournal whole({{"files", &files}, {"other", &other}}, wholePath);
    whole.setChangeTracking(false);

    const unsigned seed = QBTestSeed();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    const auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(random); };
    int urls = 0;
    for (; urls < 40; ++urls) {
        addFile(files, urls % 4 == 0 ? 0 : 7, urls);
    }
    const auto anyKey = [&]() {
        std::vector<std::string> keys;
        files.getKeys(keys);
        std::sort(keys.begin(), keys.end());
        return keys.empty() ? std::string() : keys[pick(static_cast<int>(keys.size()))];
    };
    const auto anyRecord = [&]() { return files.get(anyKey()); };
    using Record = QBJsonDictionaryCollection::Record;
    std::vector<Record> spares;  // records outside the collection
    const std::function<void(const Record&)> changes[] = {
        [&](const Record& r) { r->setInt64(QBFileAttributes::PROGRESS, pick(1000)); },
        [&](const Record& r) { r->setInt64(QBFileAttributes::DOWNLOAD_RATE, pick(1000)); },  // never saved
        [&](const Record& r) { r->setString(QBFileAttributes::STATUS, pick(2) ? "PAUSED" : "DOWNLOADING"); },
        [&](const Record& r) {
            if (pick(2)) {
                r->erase(QBFileAttributes::PATH);
            } else {
                r->setString(QBFileAttributes::PATH, "/d/" + std::to_string(pick(3)));
            }
        },
        [&](const Record& r) {  // through a pointer into the record
            QBScopedLock lock(*r);
            QBJsonArray* servers = r->getData().getArray(QBFileAttributes::DREVIKS.toString());
            if (servers != nullptr && pick(2)) {
                servers->append(new QBJsonString("e" + std::to_string(pick(3))));
            } else {
                r->getData().replace(QBFileAttributes::DREVIKS.toString(), new QBJsonArray());
            }
        },
        [&](const Record& r) {  // a nested object, changed member by member
            QBScopedLock lock(*r);
            QBJsonObject* nested = r->getData().getObject("nested");
            const std::string name = "k" + std::to_string(pick(3));
            if (nested == nullptr) {
                r->getData().replace("nested", name, new QBJsonBool(true));
            } else if (pick(3) == 0) {
                nested->erase(name);
            } else {
                nested->set(name, new QBJsonNumber(pick(3)));
            }
        },
        [&](const Record& r) {
            QBScopedLock lock(*r);
            r->getData().getJsonObject()->set("free", new QBJsonNumber(pick(2)));
        },
        [&](const Record& r) {  // replaced whole by (nearly) the same content
            QBJsonObject* content = r->getJsonRepresentation();
            content->set(QBFileAttributes::PROGRESS.toString(), new QBJsonNumber(pick(2)));
            r->loadJson(content);
        },
        [&](const Record& r) {  // moved to another customer id on export, or all back
            bool anyMoved = false;
            std::vector<std::string> keys;
            files.getKeys(keys);
            for (const std::string& key : keys) {
                const Record moved = files.get(key);
                if (moved && moved->getData().contains(QBFileAttributes::CID_UPGRADED_FROM)) {
                    moved->erase(QBFileAttributes::CID_UPGRADED_FROM);
                    anyMoved = true;
                }
            }
            if (!anyMoved && r->calc64(QBFileAttributes::CID) == 0) {
                r->setInt64(QBFileAttributes::CID_UPGRADED_FROM, 5);
            }
        },
        [&](const Record& r) {  // a copy made now, put back later
            spares.push_back(std::make_shared<QBFileAttributes>(r->getJsonRepresentation()));
        },
        [&](const Record& r) {
            spares.push_back(r);
            files.remove(r->getKey());
        },
        [&](const Record&) {  // a removed record or an old copy comes back, replacing the record there
            if (spares.empty()) {
                return;
            }
            const Record back = spares[pick(static_cast<int>(spares.size()))];
            if (pick(2)) {
                back->setInt64(QBFileAttributes::SEARCHES, pick(2));
            }
            files.remove(back->getKey());
            files.add(back->getKey(), back);
        },
        [&](const Record&) { addFile(files, pick(2) ? 0 : 7, urls++); },
        [&](const Record&) { other.data.set("n", new QBJsonNumber(pick(3))); },
    };

    ASSERT_TRUE(tracked.saveAll());
    ASSERT_TRUE(whole.saveAll());
    int trackedPasses = 0;
    for (int pass = 0; pass < 300; ++pass) {
        SCOPED_TRACE("pass " + std::to_string(pass));
        for (int n = pick(5); n > 0; --n) {
            if (Record r = anyRecord()) {
                changes[pick(static_cast<int>(std::size(changes)))](r);
            }
        }
        if (pass % 60 == 59) {
            ASSERT_TRUE(tracked.saveAll());
            ASSERT_TRUE(whole.saveAll());
            ASSERT_EQ(tracked.fullSaves.back(), whole.fullSaves.back());
            continue;
        }
        trackedPasses += tracked.isLabelTracked("files") ? 1 : 0;
        EXPECT_FALSE(whole.isLabelTracked("files"));
        tracked.persistChanges();
        whole.persistChanges();
        ASSERT_EQ(tracked.changes.size(), whole.changes.size());
        ASSERT_EQ(tracked.changes.back(), whole.changes.back());
    }
    EXPECT_GT(trackedPasses, 30);
    EXPECT_EQ(fileText(), QBTestTempDir::read(wholePath));
    // And the file reads back as the state.
    std::unique_ptr<QBJsonObject> state(files.getPersistedJsonRepresentation());
    EXPECT_TRUE(journalState(path, "files")->equals(state.get()));
}

// The journal keeps only a digest of what it saved: the change record of each pass is still
// exactly what a comparison with a copy of the saved state gives (QBJsonObject::diff), down to one
// member of a nested object, through values replaced by others of the same length, objects
// replaced by scalars and back, and values set again unchanged; and the file reads back as the
// state.
TEST_F(QBPersistentDataTest, ChangeRecordsAreThoseOfAComparisonWithTheSavedCopy) {
    RecordingJournal journal(map(), path);
    const unsigned seed = QBTestSeed();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    const auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(random); };
    const auto anyValue = [&]() -> QBJsonData* {
        switch (pick(6)) {
            case 0:
                return new QBJsonNumber(pick(3));
            case 1:  // the same length whatever it holds
                return new QBJsonString(std::string(8, static_cast<char>('a' + pick(3))));
            case 2:
                return new QBJsonBool(pick(2) == 0);
            case 3:
                return new QBJsonNull();
            case 4: {
                auto* array = new QBJsonArray();
                for (int n = pick(3); n > 0; --n) {
                    array->append(new QBJsonNumber(pick(2)));
                }
                return array;
            }
            default:
                return object("{\"k" + std::to_string(pick(3)) + "\":" + std::to_string(pick(2)) + "}")
                    .release();
        }
    };
    // A member of the state, or of an object in it, set, set again as it is, or removed.
    const auto change = [&](QBJsonObject& state) {
        QBJsonObject* target = &state;
        const std::string member = "m" + std::to_string(pick(4));
        if (QBJsonData* nested = state.get(member); nested != nullptr && nested->isObject() && pick(2)) {
            target = nested->asObject();
        }
        const std::string name = (target == &state ? "m" : "k") + std::to_string(pick(4));
        switch (pick(3)) {
            case 0:
                target->erase(name);
                break;
            case 1:
                if (const QBJsonData* value = target->get(name)) {
                    target->set(name, value->clone());
                    break;
                }
                [[fallthrough]];
            default:
                target->set(name, anyValue());
        }
    };
    setStart();
    ASSERT_TRUE(journal.saveAll());
    QBJsonObject savedA(a.data);
    QBJsonObject savedB(b.data);
    for (int pass = 0; pass < 400; ++pass) {
        SCOPED_TRACE("pass " + std::to_string(pass));
        for (int n = pick(4); n > 0; --n) {
            change(pick(4) == 0 ? b.data : a.data);
        }
        if (pass % 100 == 99) {
            ASSERT_TRUE(journal.saveAll());
        } else {
            journal.persistChanges();
            QBJsonObject expected;
            auto* updates = new QBJsonObject();
            auto* deletions = new QBJsonObject();
            for (const auto& [label, saved, now] :
                 {std::tuple<const char*, QBJsonObject*, QBJsonObject*>{"a", &savedA, &a.data},
                  {"b", &savedB, &b.data}}) {
                auto labelUpdates = std::make_unique<QBJsonObject>();
                auto labelDeletions = std::make_unique<QBJsonObject>();
                saved->diff(*now, *labelUpdates, *labelDeletions);
                if (!labelUpdates->empty()) {
                    updates->set(label, labelUpdates.release());
                }
                if (!labelDeletions->empty()) {
                    deletions->set(label, labelDeletions.release());
                }
            }
            expected.set("updates", updates);
            expected.set("deletions", deletions);
            if (updates->empty()) {
                expected.erase("updates");
            }
            if (deletions->empty()) {
                expected.erase("deletions");
            }
            const std::string& written = journal.changes.back();
            ASSERT_TRUE(sameJson(expected, written == "\n" ? "{}" : written));
        }
        savedA = a.data;
        savedB = b.data;
    }
    EXPECT_TRUE(journalState(path, "a")->equals(&a.data));
    EXPECT_TRUE(journalState(path, "b")->equals(&b.data));
}

// A large collection goes to the file a piece at a time. When the last record it hands out is one
// that only the whole export saves right (moved on export), after pieces reached the file
// already, the save starts again from a whole copy; a write that fails half way leaves the
// previous file whole and no temporary file behind.
TEST_F(QBPersistentDataTest, LargeCollectionsAreSavedPieceByPiece) {
    QBFileCollection files;
    for (int n = 0; n < 400; ++n) {
        auto record = addFile(files, n % 2 == 0 ? 0 : 7, n);
        record->setString(QBFileAttributes::REFERER, std::string(8192, static_cast<char>('a' + n % 26)));
    }
    RecordingJournal journal({{"files", &files}}, path);
    ASSERT_TRUE(journal.saveAll());
    EXPECT_TRUE(journal.isLabelTracked("files"));
    std::unique_ptr<QBJsonObject> state(files.getPersistedJsonRepresentation());
    EXPECT_TRUE(journalState(path, "files")->equals(state.get()));
    EXPECT_GT(fileText().size(), size_t{3} << 20);

    {
        // A write cut after two pieces.
        FaultyFs faulty;
        faulty.cutWritesOf = path;
        faulty.cutTemporaries = true;
        faulty.goodBytes = size_t{5} << 19;
        PlatformFsOverride use(faulty);
        const std::string before = fileText();
        QBLogCapture capture;
        EXPECT_FALSE(journal.saveAll());
        EXPECT_TRUE(capture.contains("the previous file is kept"));
        EXPECT_EQ(fileText(), before);
        EXPECT_TRUE(otherFiles().empty());
        EXPECT_TRUE(journal.isFullSaveDue());
    }

    std::vector<std::string> keys;
    files.getKeys(keys);
    auto last = files.get(keys.back());
    last->setInt64(QBFileAttributes::CID, 0);
    last->setInt64(QBFileAttributes::CID_UPGRADED_FROM, 5);
    ASSERT_TRUE(journal.saveAll());
    EXPECT_FALSE(journal.isLabelTracked("files"));
    EXPECT_TRUE(otherFiles().empty());
    state.reset(files.getPersistedJsonRepresentation());
    EXPECT_TRUE(journalState(path, "files")->equals(state.get()));
    EXPECT_EQ(fileText(), journal.fullSaves.back());
}

// A label without a state at a full save is not dropped from the file: the save is not made, the
// file stays as it was and the next pass tries the full save again.
TEST_F(QBPersistentDataTest, LabelWithoutAStateKeepsTheFileAsItIs) {
    class Sometimes : public TestState {
    public:
        bool none = false;
        QBJsonObject* getPersistedJsonRepresentation() override {
            return none ? nullptr : TestState::getPersistedJsonRepresentation();
        }
    };
    Sometimes c;
    c.data = *object(R"({"z":3})");
    RecordingJournal journal({{"a", &a}, {"c", &c}}, path);
    setStart();
    ASSERT_TRUE(journal.saveAll());
    const std::string saved = fileText();
    c.none = true;
    EXPECT_FALSE(journal.saveAll());
    EXPECT_EQ(fileText(), saved);
    EXPECT_TRUE(journal.isFullSaveDue());
    c.none = false;
    a.data.set("x", new QBJsonNumber(5));
    journal.persistChanges();
    EXPECT_FALSE(journal.isFullSaveDue());
    EXPECT_TRUE(sameJson(*journalState(path, "a"), R"({"x":5})"));
    EXPECT_TRUE(sameJson(*journalState(path, "c"), R"({"z":3})"));

    // A label never saved is saved empty.
    Sometimes d;
    d.none = true;
    QBPersistentData fresh({{"d", &d}}, dir.path() + "/fresh.json");
    EXPECT_TRUE(fresh.saveAll());
}

// Records changed, added and removed by other threads while passes run: once they stop, one more
// pass leaves exactly the state in the file.
TEST_F(QBPersistentDataTest, ChangesMadeWhilePassesRunAreNeverLost) {
    QBFileCollection files;
    for (int n = 0; n < 60; ++n) {
        addFile(files, 7, n);
    }
    QBPersistentData journal({{"files", &files}}, path);
    ASSERT_TRUE(journal.saveAll());
    constexpr int kThreads = 3;
    std::atomic<int> running{kThreads};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&files, &running, t] {
            for (int i = 0; i < 4000; ++i) {
                const auto record =
                    files.get(QBFileAttributes::makeFileKey(7, "http://host/f" + std::to_string(i % 60)));
                if (record && i % 3 == 0) {
                    QBScopedLock lock(*record);
                    record->getData().getJsonObject()->set("t" + std::to_string(t), new QBJsonNumber(i));
                } else if (record) {
                    record->increment(QBFileAttributes::PROGRESS, 1);
                }
                if (i % 50 == 0) {
                    files.remove(QBFileAttributes::makeFileKey(7, "http://host/f" + std::to_string(100 + t)));
                } else if (i % 50 == 25) {
                    addFile(files, 7, 100 + t);
                }
            }
            --running;
        });
    }
    int passes = 0;
    while (running.load() > 0) {
        journal.persistChanges();
        ++passes;
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    journal.persistChanges();
    EXPECT_TRUE(journal.isLabelTracked("files"));
    std::unique_ptr<QBJsonObject> state(files.getPersistedJsonRepresentation());
    std::unique_ptr<QBJsonObject> saved = journalState(path, "files");
    EXPECT_TRUE(saved->equals(state.get())) << passes << " passes";
}

// The state of a child process at step n, the same whoever computes it: the counter, one
// third of 150 records changing per step, and records coming and going.
void stateAt(int64_t n, QBJsonObject& counter, QBJsonObject& records) {
    counter.clear();
    records.clear();
    if (n < 0) {
        return;
    }
    counter.set("n", new QBJsonNumber(static_cast<double>(n)));
    counter.set("note", new QBJsonString(std::string(200 + n % 300, static_cast<char>('a' + n % 26))));
    for (int k = 0; k < 150; ++k) {
        auto* record = new QBJsonObject();
        record->set("v", new QBJsonNumber(static_cast<double>((n + k) / 3)));
        record->set("text", new QBJsonString(std::string(60, static_cast<char>('A' + k % 26))));
        records.set("r" + std::to_string(k), record);
    }
    for (int k = 0; k < 30; ++k) {
        if ((n / 5 + k) % 3 == 0) {
            records.set("x" + std::to_string(k), new QBJsonString("present"));
        }
    }
}

// Loads, saves whole, then steps the state and persists it (every seventh step a full save),
// telling the parent after each completed write which step is on the disk.
[[noreturn]] void saveForever(const std::string& path, std::atomic<int64_t>* committed) {
    TestState counter;
    TestState records;
    QBPersistentData journal({{"counter", &counter}, {"records", &records}}, path);
    journal.load();
    const QBJsonData* loaded = counter.data.get("n");
    int64_t n =
        loaded != nullptr && loaded->isNumber() ? static_cast<int64_t>(loaded->asNumber()->getValue()) : -1;
    journal.saveAll();
    committed->store(n);
    for (int step = 0; step < 2000; ++step) {
        stateAt(++n, counter.data, records.data);
        if (n % 7 == 0) {
            journal.saveAll();
        } else {
            journal.persistChanges();
        }
        committed->store(n);
    }
    ::_exit(0);
}

// A process killed at any moment while it saves leaves a file that loads to exactly one of the
// states it wrote, never older than the last write it finished.
TEST(QBPersistentDataCrashTest, KilledWriterAlwaysLeavesALoadableState) {
    QBTestTempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string path = dir.path() + "/qze_state.json";
    qbtest::SharedCounter shared;
    ASSERT_TRUE(shared.ok());
    std::atomic<int64_t>* committed = shared.get();

    const unsigned seed = QBTestSeed();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    for (int round = 0; round < 25; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Every other round the kill falls only after the writer acknowledged a write of its own,
        // so that however slow the machine, the writers get somewhere; the others may end it
        // anywhere, even while it loads.
        const int64_t before = committed->load();
        const auto acknowledged = [&] { return committed->load() > before; };
        ASSERT_TRUE(qbtest::runAndKill([&] { saveForever(path, committed); }, random, 30000,
                                       round % 2 == 1 ? std::function<bool()>(acknowledged) : nullptr));
        const int64_t done = committed->load();

        TestState counter;
        TestState records;
        QBPersistentData journal({{"counter", &counter}, {"records", &records}}, path);
        journal.load();
        const QBJsonData* loaded = counter.data.get("n");
        const int64_t n = loaded != nullptr ? static_cast<int64_t>(loaded->asNumber()->getValue()) : -1;
        EXPECT_GE(n, done);
        EXPECT_LE(n, done + 1);
        QBJsonObject wantCounter;
        QBJsonObject wantRecords;
        stateAt(n, wantCounter, wantRecords);
        EXPECT_TRUE(counter.data.equals(&wantCounter)) << "state " << n;
        EXPECT_TRUE(records.data.equals(&wantRecords)) << "state " << n;
        for (const auto& entry : fs::directory_iterator(dir.path())) {
            EXPECT_EQ(entry.path().filename().string().find(".bad-"), std::string::npos);
        }
        if (testing::Test::HasFailure()) {
            break;
        }
    }
    EXPECT_GT(committed->load(), 0);  // the writers got somewhere
}

}  // namespace
