// The service's own load: its CPU share and resident size, recorded in the global data; either
// running away ends the process, which the service's failure actions then restart.
#include "CLIBrain.h"
#include "CLIConfig.h"
#include "CLIGlobalData.h"
#include "QBGuards.h"
#include "QBLog.h"
#include "QBLogAllChannelsFilterToken.h"
#include "QBLogChannelConfig.h"
#include "QBLogFilterTokens.h"
#include "QBTimeClock.h"

namespace {

constexpr int64_t ABORT_LOG_USEC = 1000000;

}  // namespace

int64_t CLIBrain::_processorCount() {
    if (m_processors <= 0) {
        m_processors = m_probes.processorCount();
        if (m_processors <= 0) {
            m_processors = 1;
        }
    }
    return m_processors;
}

void CLIBrain::_abortProcess() {
    // Everything is logged for one second, so the last lines before the end tell what ran.
    QBLog::FilterTokens everything(
        new QBLog::AllChannelsFilterToken(nullptr, true, QBLog::FilterToken::SEVERITY_AND_ABOVE, 0));
    QBLog::channelConfig().addFilterTokens(everything);
    m_probes.sleepUsec(ABORT_LOG_USEC);
    QBLog::channelConfig().removeFilterTokens(everything);
    m_probes.abort();
}

void CLIBrain::updateCPUAndMemory() {
    const int64_t cpu = m_probes.processCpuUsec();
    const int64_t now = QBGetTimeUsec();
    if (m_previousCpuUsec != 0 && now < m_previousCpuSampleUsec) {
        // The clock was set back: start a new interval here.
        m_previousCpuUsec = cpu;
        m_previousCpuSampleUsec = now;
    } else if (m_previousCpuUsec == 0 || now - m_previousCpuSampleUsec >= kCpuSampleMinUsec) {
        // A share is computed only over a real interval of 10 s or more; a forced run shortly
        // after the last sample keeps adding to the running interval instead.
        const int64_t elapsed = now - m_previousCpuSampleUsec;
        const bool compute = m_previousCpuUsec != 0 && elapsed > 0;
        const int64_t previous = m_previousCpuUsec;
        m_previousCpuUsec = cpu;
        m_previousCpuSampleUsec = now;
        if (compute) {
            const int64_t percent = (cpu - previous) * 100 / (_processorCount() * elapsed);
            m_lastCpuPercent = percent;
            {
                QBScopedLock lock(m_globalData);
                if (percent > m_globalData.calc64(CLIGlobalData::CPU_MAX_PERCENT)) {
                    m_globalData.setInt64(CLIGlobalData::CPU_MAX_PERCENT, percent);
                }
                m_globalData.setInt64(CLIGlobalData::CPU_CURRENT_PERCENT, percent);
            }
            if (percent >= kCpuWarnPercent) {
                QBLOG(CLI_BRAIN, WARN, "CPU use is '", percent, "'!");
            }
            if (percent >= kCpuAbortPercent && !CLIConfig::DisableAutoShutdown.test(m_configuration)) {
                QBLOG(CLI_BRAIN, WARN, "CPU use is '", percent, "'!, shutting down.");
                _abortProcess();
                return;
            }
        }
    }

    m_probes.releaseFreedMemory();
    const int64_t memory = m_probes.processMemoryBytes();
    {
        QBScopedLock lock(m_globalData);
        m_globalData.setInt64(CLIGlobalData::MEMORY_BYTES, memory);
        if (memory > m_globalData.calc64(CLIGlobalData::MAX_MEMORY_BYTES)) {
            m_globalData.setInt64(CLIGlobalData::MAX_MEMORY_BYTES, memory);
        }
    }
    if (memory > kMemoryWarnBytes) {
        QBLOG(CLI_BRAIN, WARN, "Memory use is '", memory, "' bytes!");
    }
    if (memory > kMemoryAbortBytes) {
        QBLOG(CLI_BRAIN, WARN, "Aborting because memory use is '", memory, "' bytes!");
        _abortProcess();
    }
}
