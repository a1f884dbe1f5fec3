// The statistics of the Mega connections this client opens: every attempt and failure, overall
// and per NAT class of the peer, and a warning with reports on the NAT classes, the open files and
// the machine when the share of successful connections falls below the configured threshold.
// The statistics start again after each warning.
#include <cstdint>
#include <string>

#include "CLIConfig.h"
#include "CLIDownloadManager.h"
#include "CLIDownloadManagerFile.h"
#include "CLIFileAttributes.h"
#include "CLIGlobalData.h"
#include "QBLog.h"
#include "QBFileState.h"
#include "QBMegaUtils.h"
#include "QBNetMonitor.h"
#include "QBString.h"
#include "QBSystemMonitor.h"
#include "QBTime.h"

namespace {

// The share of successful attempts in whole percent, rounded down. Exact: the same value in
// floating point (1 - failures / attempts) * 100 lands just below the whole number for many
// counts (4 failures in 5 attempts gives 19.99...), which truncation would turn into 19.
int64_t connectivityPercent(int64_t attempts, int64_t failures) {
    // Also keeps the division below from dividing by zero; an empty sample counts as fully
    // successful.
    if (attempts <= 0) {
        return 100;
    }
    // Multiplied before dividing, or integer division would lose the share: 2 failures in 7
    // attempts give 500 / 7 = 71, whereas 5 / 7 * 100 would give 0.
    return (attempts - failures) * 100 / attempts;
}

}  // namespace

// Counts one finished attempt in the totals and under the NAT class read from the descriptor, then
// checks whether the share of successes calls for a warning.
void CLIDownloadManager::countMegaConnection(bool success, const std::string& descriptor) {
    std::string prefix, firstClass, firstAddress, natClass, natAddress;
    if (!QBMegaUtilsParseConnectivity(descriptor, prefix, firstClass, firstAddress, natClass, natAddress)) {
        // A failed parse may leave part of a value behind; such attempts are all counted together
        // under the empty class.
        natClass.clear();
    }
    ++_megaAttempts;
    ++_megaNatAttempts[natClass];
    // A failure is counted as an attempt too, so failures never exceed attempts and the percentage
    // stays between 0 and 100.
    if (!success) {
        ++_megaFailures;
        ++_megaNatFailures[natClass];
    }
    const int64_t connectivity = connectivityPercent(_megaAttempts, _megaFailures);
    QBLOG(CLI_DOWNLOAD_MANAGER, INFO, "Current Mega connectivity, attempts: ", _megaAttempts,
          " failures: ", _megaFailures, " connectivity: ", connectivity, "%");
    const int64_t threshold = CLIConfig::connectivitywarnthreshold.calc64(_config);
    // A threshold of 0 turns the warning off, and both comparisons are strict. With a sample size
    // of 20 and a threshold of 50, 20 attempts never warn; at 21 attempts, 11 failures give 1000 /
    // 21 = 47 and warn, while 10 failures give 52 and do not.
    if (threshold != 0 && _megaAttempts > CLIConfig::connectivitysamplesize.calc64(_config) &&
        connectivity < threshold) {
        _warnConnectivity(connectivity, threshold);
    }
}

// Writes the reports first and resets the counters last, since the NAT report is built from the
// counts being cleared.
void CLIDownloadManager::_warnConnectivity(int64_t connectivity, int64_t threshold) {
    QBLOG(CLI_DOWNLOAD_MANAGER, WARN, "Mega connectivity ", connectivity, "% is below threshold (", threshold,
          "%),", " attempts: ", _megaAttempts, " failures: ", _megaFailures);
    const int64_t now = QBGetTimeUsec();
    // Zero means no warning has been given yet, so there is no interval to log.
    if (_lastConnectivityWarnUsec != 0) {
        QBLOG(CLI_DOWNLOAD_MANAGER, WARN, "Last connectivity warn ",
              QBTime::durationToString(now - _lastConnectivityWarnUsec), " ago.");
    }
    _lastConnectivityWarnUsec = now;
    QBLOG(CLI_DOWNLOAD_MANAGER, WARN, _natConnectivityReport());
    QBLOG(CLI_DOWNLOAD_MANAGER, WARN, _openFilesReport());
    QBLOG(QB_SYSTEM_MONITOR, INFO, QBSystemMonitor::getInstance()->toString());
    QBLOG(CLI_DOWNLOAD_MANAGER, WARN, QBNetMonitor::getInstance().toString());
    // The login time is set by _onCONNECTED and tells the time online only while the connection
    // stands.
    if (_globalData.test(CLIGlobalData::CONNECTED_TO_CN)) {
        QBLOG(CLI_DOWNLOAD_MANAGER, WARN, "Online for: ", QBTime::durationToString(now - _lastCnConnectTime));
    } else {
        QBLOG(CLI_DOWNLOAD_MANAGER, WARN, "Not currently online");
    }
    QBLOG(CLI_DOWNLOAD_MANAGER, WARN, "My Mega address: ", getMegaConnectivity());
    // All four are cleared together, so the totals keep agreeing with the counts per class. The
    // next warning then needs more attempts than the sample size again, rather than following on
    // the next failure.
    _megaNatAttempts.clear();
    _megaNatFailures.clear();
    _megaAttempts = 0;
    _megaFailures = 0;
}

std::string CLIDownloadManager::_natConnectivityReport() const {
    std::string report = "\nConnectivity per NAT type\n----------------------------------\n";
    // Walking the attempts alone misses no class, because every failure was also counted as an
    // attempt of its class.
    for (const auto& [natClass, attempts] : _megaNatAttempts) {
        const auto found = _megaNatFailures.find(natClass);
        // A class that never failed has no entry in the failure map and is reported with 0
        // failures, that is 100%.
        const int64_t failures = found != _megaNatFailures.end() ? found->second : 0;
        QBStringAppendAll(report, "  ", natClass, ": ",
                          static_cast<long long>(connectivityPercent(attempts, failures)),
                          "%, attempts: ", static_cast<long long>(attempts),
                          ", failures: ", static_cast<long long>(failures), "\n");
    }
    return report;
}

std::string CLIDownloadManager::_openFilesReport() const {
    std::string report;
    QBStringAppendAll(
        report, "\nTotal number of active Files: ", static_cast<unsigned long long>(_cidURLFileMap.size()),
        "\n--------------------------------------------\n");
    long long number = 0;
    // One block for each File in the engine's table, numbered from 1, with its record's state and
    // its source counts.
    for (const auto& [key, file] : _cidURLFileMap) {
        QBStringAppendAll(report, "#", ++number, " '", key,
                          "' status: ", file->getRecord().getState().toString(), "\n");
        QBStringAppendAll(report, "  Source counts by direction: [up: ", file->getNumULPeers(),
                          ", down: ", file->getNumDLPeers(), "]\n");
        QBStringAppendAll(report, "  Source counts by transport: [qbp: ",
                          static_cast<unsigned long long>(file->getQbpSources().size()),
                          ", fennic: ", static_cast<unsigned long long>(file->getFennicSources().size()),
                          ", all: ", static_cast<unsigned long long>(file->getSourceCount()), "]\n");
    }
    return report;
}

// Gives the stored Mega address as text, not a success share; the shares come from
// connectivityPercent.
std::string CLIDownloadManager::getMegaConnectivity() {
    return _globalData.getString(CLIGlobalData::MEGA_ADDRESS);
}
