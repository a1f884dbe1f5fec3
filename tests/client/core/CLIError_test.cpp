/*
 * Checks how the CLIError classes write a failure into a download's record and how the disk class
 * turns an errno value into one of its details. A table pairs setter calls with the code,
 * sub-error and text that must then be read back from the record. A second test sets an error and
 * clears it again. The last needs no record: it maps system error codes straight to detail ids.
 * The numbers and texts are spelled out as literals, so renumbering or rewording a category fails
 * here.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>

#include "../download/CLIDownloadTestSupport.h"
#include "CLIError.h"

namespace {

using UR = CLIErrorUnexpectedResponse;

// The setter is wrapped in a function because the categories take different SubError types, and
// deletion and not found take none.
struct ErrorCase {
    const char* name;
    std::function<void(QBFileAttributes&)> set;
    int64_t error;
    // 0 both for a category without details and for a detail whose id is 0, such as ACCESS_DENIED;
    // the text is then the category's alone.
    int64_t suberror;
    // Category text and detail are joined with nothing between them: 13 with 6 gives "Disk Error."
    // directly followed by "An attempt was made...".
    std::string errorstring;
};

class CLIErrorTest : public testing::Test {
protected:
    CLIDownloadTestClient client;
};

TEST_F(CLIErrorTest, EachCategoryWritesCodeIdAndText) {
    const ErrorCase cases[] = {
        {"unexpected, id 0", [](QBFileAttributes& r) { UR::set(UR::SubError::UNEXPECTED_RESPONSE, r); }, 10,
         0, "Received an unexpected HTTP response."},
        {"unexpected, detail", [](QBFileAttributes& r) { UR::set(UR::SubError::MISSING_RANGE_HEADER, r); },
         10, 1, "Received an unexpected HTTP response.Missing Range Header"},
        {"unexpected 7", [](QBFileAttributes& r) { UR::set(UR::SubError::INVALID_CONTENT_RANGE, r); }, 10, 7,
         "Received an unexpected HTTP response.Invalid \"Content-Range\" response header"},
        {"unexpected 9, same text",
         [](QBFileAttributes& r) { UR::set(UR::SubError::INVALID_CONTENT_RANGE_VALUE, r); }, 10, 9,
         "Received an unexpected HTTP response.Invalid \"Content-Range\" response header"},
        {"unexpected 18", [](QBFileAttributes& r) { UR::set(UR::SubError::TOO_MANY_REDIRECTS, r); }, 10, 18,
         "Received an unexpected HTTP response.Too many HTTP redirects"},
        {"verification",
         [](QBFileAttributes& r) {
             CLIErrorContentVerificationError::set(
                 CLIErrorContentVerificationError::SubError::CONTENT_INVALID, r);
         },
         11, 2, "Content verification failure.Content invalid"},
        {"connectivity",
         [](QBFileAttributes& r) {
             CLIErrorConnectivityError::set(CLIErrorConnectivityError::SubError::REQUEST_TIMEOUT, r);
         },
         12, 2, "Connectivity Error.Request timeout"},
        {"disk",
         [](QBFileAttributes& r) { CLIErrorDiskError::set(CLIErrorDiskError::SubError::CROSS_DEVICE, r); },
         13, 6, "Disk Error.An attempt was made to move a file to a different device"},
        {"deletion", [](QBFileAttributes& r) { CLIErrorDeletionInProgress::set(r); }, 14, 0,
         "Deletion in progress."},
        {"not found", [](QBFileAttributes& r) { CLIErrorNotFound::set(r); }, 15, 0, "File not found."},
        {"forbidden, id 0",
         [](QBFileAttributes& r) { CLIErrorForbidden::set(CLIErrorForbidden::SubError::ACCESS_DENIED, r); },
         16, 0, "Access denied."},
        {"forbidden, detail",
         [](QBFileAttributes& r) {
             CLIErrorForbidden::set(CLIErrorForbidden::SubError::EXCESSIVE_HASH_BLOCKS, r);
         },
         16, 2, "Access denied.Excessive hash blocks"},
    };
    for (const ErrorCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Old values in all three members show that a setter overwrites each one; for "not found",
        // suberror must go from 4 to 0, not stay.
        auto record = client.makeRecord(R"({"error": 3, "suberror": 4, "errorstring": "old"})");
        c.set(*record);
        EXPECT_EQ(record->calc64(QBFileAttributes::ERROR), c.error);
        EXPECT_EQ(record->calc64(QBFileAttributes::SUB_ERROR), c.suberror);
        EXPECT_EQ(record->getString(QBFileAttributes::ERROR_STRING), c.errorstring);
    }
}

TEST_F(CLIErrorTest, ClearResetsTheMembersAndTheExportShowsNoText) {
    auto record = client.makeRecord();
    CLIErrorNotFound::set(*record);
    CLIError::clear(*record);
    EXPECT_EQ(record->calc64(QBFileAttributes::ERROR), 0);
    EXPECT_EQ(record->calc64(QBFileAttributes::SUB_ERROR), 0);
    // The text's key must be gone, not merely hold an empty string.
    EXPECT_FALSE(record->getData().contains(QBFileAttributes::ERROR_STRING));
}

// ENOSPC, EIO and 0 share id 1, so the id alone does not tell a full disk from another failure,
// and 0 does not mean "no error".
TEST(CLIErrorDiskMapTest, SystemErrorsMapToDetails) {
    const struct {
        int code;
        uint32_t id;
    } cases[] = {{ENOENT, 5}, {EBADF, 3},  {EACCES, 2}, {EXDEV, 6},
                 {EMFILE, 4}, {ENOSPC, 1}, {EIO, 1},    {0, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(CLIErrorDiskError::fromSystemError(c.code).getId(), c.id);
    }
    // An I/O error therefore reads as lack of space.
    EXPECT_EQ(CLIErrorDiskError::fromSystemError(EIO).toString(), "Insufficient Disk Space");
}

}  // namespace
