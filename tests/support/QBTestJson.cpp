/*
 * Turns fixture texts into JSON values, either as a raw pointer with a non-fatal check for an
 * object or as an owning pointer without any check.
 */
#include "QBTestJson.h"

#include <gtest/gtest.h>

namespace qbtest {

QBJsonObject* parseObject(const std::string& text) {
    QBJsonData* v = QBJsonParse(text);
    EXPECT_TRUE(v != nullptr && v->isObject()) << text;
    return v != nullptr ? v->asObject() : nullptr;
}

std::unique_ptr<QBJsonData> parse(const std::string& text) {
    return std::unique_ptr<QBJsonData>(QBJsonParse(text));
}

}  // namespace qbtest
