#include "CLISchedulerPerformanceTable.h"

#include "QBString.h"
#include "QBUrl.h"

namespace {

constexpr size_t LABEL_WIDTH = 23;
constexpr size_t RULE_WIDTH = 70;

}  // namespace

CLISchedulerPerformanceTable::CLISchedulerPerformanceTable(int64_t fileSize, int64_t elapsedUsec)
    : m_fileSize(fileSize), m_elapsedUsec(elapsedUsec) {}

void CLISchedulerPerformanceTable::rule(const std::string& after) {
    m_text += '\n';
    m_text.append(RULE_WIDTH, '-');
    m_text += after;
}

void CLISchedulerPerformanceTable::_label(const std::string& label) {
    m_text += '\n';
    const std::string head = label + "=";
    if (head.size() < LABEL_WIDTH) {
        m_text.append(LABEL_WIDTH - head.size(), ' ');
    }
    m_text += head;
}

void CLISchedulerPerformanceTable::line(const std::string& label, int64_t value) {
    _label(label);
    QBStringAppend(m_text, static_cast<long long>(value));
}

void CLISchedulerPerformanceTable::lineWithShare(const std::string& label, int64_t value) {
    _label(label);
    // 128-bit intermediates: the products overflow 64 bits for counts above a few terabytes.
    const int64_t percent = static_cast<int64_t>(static_cast<__int128>(value) * 100 / m_fileSize);
    const int64_t rate = static_cast<int64_t>(static_cast<__int128>(value) * 1000000 / m_elapsedUsec);
    QBStringAppendAll(m_text, static_cast<long long>(value), " (", static_cast<long long>(percent), "%), ",
                      QBBytesToString(rate), "ps");
}
