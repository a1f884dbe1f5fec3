// Test fixture: a route table file in the kernel's format that the route look-ups read instead of
// the system's own while the test runs.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

class QBTestRouteTable : public testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Writes the header line and one line per route, and points the look-ups at the file.
    void writeTable(const std::vector<std::string>& routes);

    std::string path;
};
