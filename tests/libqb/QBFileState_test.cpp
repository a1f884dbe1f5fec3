/*
 * Checks that file state names and state objects map onto each other, and that a string which is
 * no state name falls back to S_UNKNOWN. One test walks a table of states in both directions under
 * a single log capture that must stay empty; the other takes a new capture for each bad name,
 * which ties one warning to one lookup.
 */
#include <gtest/gtest.h>

#include <string>

#include "QBFileState.h"
#include "QBLogCapture.h"

namespace {

using StatusValue = QBFileState::StatusValue;

TEST(QBFileStateTest, StatesNamesExternalStatesAndReportStatus) {
    struct Row {
        const QBFileState& state;
        const char* name;
        // Same as the name, except for UNKNOWN and SEARCHING, where it is empty.
        const char* external;
        const StatusValue* status;
    };
    const Row rows[] = {
        {QBFileState::S_UNKNOWN, "UNKNOWN", "", nullptr},
        {QBFileState::S_SEARCHING, "SEARCHING", "", nullptr},
        {QBFileState::S_WAITING, "WAITING", "WAITING", nullptr},
        {QBFileState::S_DOWNLOADING, "DOWNLOADING", "DOWNLOADING", &StatusValue::DOWNLOADING},
        {QBFileState::S_PAUSED, "PAUSED", "PAUSED", &StatusValue::PAUSED},
        {QBFileState::S_COMPLETE, "COMPLETE", "COMPLETE", &StatusValue::COMPLETE},
        {QBFileState::S_INSUFFICIENT_DISK_SPACE, "INSUFFICIENTDISKSPACE", "INSUFFICIENTDISKSPACE", nullptr},
        {QBFileState::S_DISCONNECTED, "DISCONNECTED", "DISCONNECTED", &StatusValue::DISCONNECTED},
        {QBFileState::S_NOT_FOUND, "NOTFOUND", "NOTFOUND", nullptr},
        {QBFileState::S_MOVING, "MOVING", "MOVING", nullptr},
        {QBFileState::S_FORBIDDEN, "FORBIDDEN", "FORBIDDEN", nullptr},
    };
    QBLogCapture capture;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.state.toString(), row.name);
        // Addresses are compared, so the lookup has to return the shared constant itself; an equal
        // copy would fail.
        EXPECT_EQ(&QBFileState::getInstance(row.name), &row.state);
        EXPECT_EQ(&QBFileState::getInstance(row.state.toString()), &row.state);  // same object each time
        EXPECT_EQ(row.state.getExternalFileState(), row.external);
        EXPECT_EQ(row.state.getDownloadStatisticsStatus(), row.status);
        if (row.status != nullptr) {
            EXPECT_EQ(row.status->toString(), row.name);
        }
    }
    EXPECT_TRUE(capture.lines().empty());  // "UNKNOWN" is a name like the others
}

TEST(QBFileStateTest, UnknownNamesGiveUnknownWithAWarning) {
    // Matching is exact: the state is called "NOTFOUND", so "NOT_FOUND" misses, as do lower case
    // and a trailing blank.
    for (const char* name : {"waiting", "", "NOT_FOUND", "S_WAITING", "WAITING "}) {
        SCOPED_TRACE(name);
        QBLogCapture capture;
        EXPECT_EQ(&QBFileState::getInstance(name), &QBFileState::S_UNKNOWN);
        // Stops here on a wrong count, because lines()[0] is read below.
        ASSERT_EQ(capture.lines().size(), 1u);
        EXPECT_TRUE(capture.contains("Could not find file state with name '" + std::string(name) + "'"));
        EXPECT_EQ(capture.lines()[0].channel, QBLogChannelId::QB_FILE_STATE);
        EXPECT_EQ(capture.lines()[0].severity, QBLogSeverityId::WARN);
    }
}

}  // namespace
