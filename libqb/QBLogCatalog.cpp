/*
 * Builds the single registry of severities, channels and meta channels on first use and returns
 * the same object afterwards. Channels enter it through their own constructors, and the meta
 * channels come last because they are given pointers to channels already in the catalog. The
 * builder passes the catalog to the constructors, because calling get() while its static is still
 * being initialized would be undefined behaviour.
 */
#include "QBLogCatalog.h"

#include <cstdio>
#include <cstdlib>

#include "QBLogChannel.h"
#include "QBLogMetaChannel.h"
#include "QBLogSeverity.h"

namespace {

// One group to build; the member ids are turned into channel pointers only in _build().
struct MetaChannelRow {
    const char* name;
    std::vector<QBLogChannelId> members;
};

std::vector<MetaChannelRow> metaChannelTable() {
    using C = QBLogChannelId;
    const std::vector<QBLogChannelId> download = {C::CLI_DOWNLOAD_MANAGER,
                                                  C::CLI_DOWNLOAD_MANAGER_UNAUTHENTICATED,
                                                  C::CLI_DOWNLOAD_MANAGER_TCP_SOURCE,
                                                  C::CLI_DOWNLOAD_MANAGER_QBP,
                                                  C::CLI_DOWNLOAD_MANAGER_FILE,
                                                  C::CLI_DOWNLOAD_MANAGER_HTTP,
                                                  C::CLI_DOWNLOAD_MANAGER_SOURCE,
                                                  C::CLI_CONTENT_MD5_CHECKER,
                                                  C::CLI_BAD_SOURCE_FINDER,
                                                  C::CLI_INTEGRITY_CHECKER,
                                                  C::CLI_FILE_HANDLE,
                                                  C::CLI_INTEGRITY_FILE_DOWNLOADER,
                                                  C::CLI_PERSISTENT_CONNECTION_POOL,
                                                  C::QB_PROXY_CONNECTOR};
    const std::vector<QBLogChannelId> schedulers = {C::CLI_SCHEDULER_CONTIGUTRON, C::CLI_SCHEDULER_INTEGRITY,
                                                    C::CLI_SCHEDULER_SIMPLE, C::CLI_SCHEDULER};
    // Joined from the two lists above, 14 download ids followed by 4 scheduler ids, so a channel
    // added to either list also lands in the combined group.
    std::vector<QBLogChannelId> downloadAndSchedulers = download;
    downloadAndSchedulers.insert(downloadAndSchedulers.end(), schedulers.begin(), schedulers.end());
    return {
        {"QZE_CACHE", {C::DN_CACHE_MANAGER, C::CLI_CACHE_REQUEST}},
        {"CONTROL_PANEL",
         {C::CP_DOWNLOAD_TROOUBLESHOOTER, C::CP_TROUBLESHOOTER, C::CP_TROUBLESHOOTING_TAB, C::CP_ADVANCED_TAB,
          C::CP_APPLICATIONS_TAB, C::CP_CONTROL_PANEL_WIN, C::CP_UTILS, C::CP_DIAGNOSTIC_REPORT,
          C::CLI_CONTROL_PANEL}},
        {"CN_DOWNLOAD", {C::CN_PEER_MANAGER, C::CN_LOG_WRITER}},
        {"CLI_DOWNLOAD", download},
        {"CLI_FW", {C::CLI_FIREWALL_MANAGER, C::FW_CHECKER_PEER_MANAGER}},
        {"CLI_LOCALHOST", {C::CLI_LOCALHOST_CONNECTION, C::CLI_LOCALHOST_MANAGER}},
        {"QB_NET_META", {C::QB_NET_SSL, C::QB_NET}},
        {"SHARED_DATA", {C::CLI_SHARED_DATA, C::CLI_FILE_STATE, C::CLI_FILE_STATE_GUARD}},
        {"CLI_SCHEDULERS", schedulers},
        {"MEGA", {C::QB_MEGA_UTILS, C::QB_MEGA_SOCKET, C::QB_MEGA_PORT, C::QB_KEEP_ALIVE_PORT}},
        {"CLI_DOWNLOAD_AND_SCHEDULERS", downloadAndSchedulers},
    };
}

}  // namespace

QBLogCatalog& QBLogCatalog::get() {
    // Built once, on first use from any source file; never destroyed, so log statements
    // in static destructors still find it.
    static QBLogCatalog* catalog = _build();
    return *catalog;
}

QBLogCatalog* QBLogCatalog::_build() {
    QBLogCatalog* catalog = new QBLogCatalog;
    new QBLog::Severity("Trace", "trce", *catalog);
    new QBLog::Severity("Info", "info", *catalog);
    new QBLog::Severity("Warn", "warn", *catalog);
    new QBLog::Severity("Error", "eror", *catalog);
// Each entry of the .def file becomes one constructor call that appends a channel, so the order of
// the entries fixes the ids. That order has to agree with QBLogChannelId, whose values serve as
// positions in the lookup below.
#define QB_LOG_CHANNEL(name) new QBLog::Channel(#name, *catalog);
#include "QBLogChannels.def"
#undef QB_LOG_CHANNEL
    for (const MetaChannelRow& row : metaChannelTable()) {
        std::vector<const QBLog::Channel*> members;
        for (QBLogChannelId id : row.members) {
            // Works only after the channels are created: the enum value is used directly as the
            // index into the vector.
            members.push_back(catalog->channels[static_cast<unsigned>(id)]);
        }
        new QBLog::MetaChannel(row.name, std::move(members), *catalog);
    }
    return catalog;
}

// Writes with plain stdio instead of a log statement, since a check can fail while the catalog is
// still being built. std::_Exit skips static destructors and atexit handlers and need not flush
// streams, so the flush comes first.
void QBLogCatalog::failConstruction(const char* expression) {
    std::fprintf(stderr, "Assertion failed, aborting. (%s)\n", expression);
    std::fflush(stderr);
    std::_Exit(-1);
}
