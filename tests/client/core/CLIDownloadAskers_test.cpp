// The accounts that asked for a download: each once, the newest of a bounded number of them, what
// the record holds that is no user id skipped; and who has a part in the download (root, the owner,
// an account that asked, one whose check of a path to download to waits, but not one asked only
// to prove a deletion).
#include "CLIDownloadAskers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../download/CLIDownloadTestSupport.h"
#include "CLIActAsOwner.h"
#include "CLICaller.h"
#include "CLIPathChecks.h"
#include "QBFileAttributes.h"
#include "QBTimeTestClock.h"

namespace {

TEST(CLIDownloadAskersTest, EachAccountOnceTheNewestWithinTheBound) {
    CLIDownloadTestClient client;
    auto record = client.makeRecord(R"({"cid": 7})");
    // Neither root nor an unknown caller is noted.
    CLIDownloadAskers::note(*record, CLICaller::ofUser(0));
    CLIDownloadAskers::note(*record, CLICaller());
    EXPECT_TRUE(CLIDownloadAskers::all(*record).empty());

    CLIDownloadAskers::note(*record, CLICaller::ofUser(1000));
    CLIDownloadAskers::note(*record, CLICaller::ofUser(1001));
    CLIDownloadAskers::note(*record, CLICaller::ofUser(1000));
    EXPECT_EQ(CLIDownloadAskers::all(*record), (std::vector<uid_t>{1001, 1000}));

    // Beyond the bound the oldest goes; asking again made 1000 newer than 1001.
    for (uid_t uid = 2000; uid < 2000 + CLIDownloadAskers::kMaxAccounts - 1; ++uid) {
        CLIDownloadAskers::note(*record, CLICaller::ofUser(uid));
    }
    std::vector<uid_t> askers = CLIDownloadAskers::all(*record);
    ASSERT_EQ(askers.size(), CLIDownloadAskers::kMaxAccounts);
    EXPECT_EQ(askers.front(), 1000u);
    EXPECT_FALSE(CLIDownloadAskers::asked(*record, CLICaller::ofUser(1001)));
    EXPECT_TRUE(CLIDownloadAskers::asked(*record, CLICaller::ofUser(1000)));

    // What a stored record holds that is no user id is skipped, and a user id stands once.
    auto stored = client.makeRecord(R"({"cid": 7, "url": "http://cdn.test/stored",
        "askedBy": [1002, "1003", -1, 1.5, 4294967295, null, {"uid": 1004}, 1005, 1002]})");
    EXPECT_EQ(CLIDownloadAskers::all(*stored), (std::vector<uid_t>{1002, 1005}));
    auto notAnArray = client.makeRecord(R"({"cid": 7, "url": "http://cdn.test/other", "askedBy": 1006})");
    EXPECT_TRUE(CLIDownloadAskers::all(*notAnArray).empty());
    CLIDownloadAskers::note(*notAnArray, CLICaller::ofUser(1006));
    EXPECT_EQ(CLIDownloadAskers::all(*notAnArray), (std::vector<uid_t>{1006}));
}

TEST(CLIDownloadAskersTest, WhoHasAPartInADownload) {
    QBTimeTestClock clock(int64_t{1767225600} * 1000000);
    CLIDownloadTestClient client;
    auto record = client.makeRecord(R"({"cid": 7})");
    CLIActAsOwner::setOwner(*record, CLICaller::ofUser(1000));
    CLIDownloadAskers::note(*record, CLICaller::ofUser(1001));
    CLIPathChecks::Check pathCheck;
    pathCheck.uid = 1002;
    pathCheck.token = "t1002";
    pathCheck.asked = pathCheck.checkPath = "/home/u1002/file.bin";
    CLIPathChecks::put(*record, pathCheck);
    CLIPathChecks::Check deletionCheck = pathCheck;
    deletionCheck.uid = 1003;
    deletionCheck.forDelete = true;
    CLIPathChecks::put(*record, deletionCheck);
    const struct {
        const char* name;
        CLICaller caller;
        bool part;
    } cases[] = {
        {"root", CLICaller::ofUser(0), true},
        {"the owner", CLICaller::ofUser(1000), true},
        {"an account that asked", CLICaller::ofUser(1001), true},
        {"an account whose path check waits", CLICaller::ofUser(1002), true},
        {"an account asked to prove a deletion only", CLICaller::ofUser(1003), false},
        {"an account that never asked", CLICaller::ofUser(1004), false},
        {"an unknown caller", CLICaller(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CLIDownloadAskers::hasPart(*record, c.caller), c.part);
    }
}

}  // namespace
