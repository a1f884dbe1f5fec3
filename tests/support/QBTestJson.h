// Test helpers: JSON texts parsed for fixtures.
#pragma once

#include <memory>
#include <string>

#include "QBJson.h"

namespace qbtest {

// The parsed object (owned by the caller), or null with a test failure when the text is no object.
QBJsonObject* parseObject(const std::string& text);

// The parsed value, or null when the text is no JSON.
std::unique_ptr<QBJsonData> parse(const std::string& text);

}  // namespace qbtest
