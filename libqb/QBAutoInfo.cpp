/*
 * Reads the clock before logging the start line, so the duration logged at destruction includes
 * writing that line.
 */
#include "QBAutoInfo.h"

#include "QBLog.h"
#include "QBTime.h"
#include "QBTimeClock.h"

QBAutoInfo::QBAutoInfo(std::string label) : m_label(std::move(label)), m_start(QBGetTimeUsec()) {
    QBLOG(QB, INFO, "Starting [", m_label, "].");
}

QBAutoInfo::~QBAutoInfo() {
    QBLOG(QB, INFO, "Finished [", m_label, "] (", QBTime::durationToString(QBGetTimeUsec() - m_start), ").");
}
