// 100 pollers of one download: wrk with keep-alive (-t<cores> -c100) against
// function=getFileAttributes&complete=1 of one URL, out of a collection of 1,000 records, on the
// local server running in this process; beside it, in the same run, function=ping on the same
// server and nginx (as many workers as the cores this run was given) serving a file that holds
// the very bytes of the poll's answer. Where this runs as root and the account nobody exists, also
// the polls of the desktop user's finished download at its own path (1 MiB, pinned to its file,
// the user its owner; nobody, named to the service as the desktop user) by that user (wrk runs
// as nobody, so the local API knows the caller as nobody and looks at the file with its rights),
// with keep-alive and with a new connection for every poll. Each round measures every target, in an order that turns from round to round, each
// measured run after an untimed warm-up run of its own. Prints wrk's reports, each target's
// requests per second, p99 and failed requests (medians and spreads over the rounds), the median
// and spread (min-max) of the per-round ratios of the polls' and the ping's requests per second
// and p99 to nginx's, whether the polls' median p99 is below 5 ms (the goal), and the CPU time the
// local server spent per request of each measured run (median and spread over the rounds: the
// figure least swayed by whatever else the machine runs meanwhile). Needs wrk and nginx; without
// them it says so and ends. Packets go to 127.0.0.1 only.
//
//   CLIAPIRequestAttributes_bench [--duration=SECONDS] [--warm-up=SECONDS] [--rounds=N]
//   (defaults 10, 2 and 3; other arguments are ignored)
#include <fcntl.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "CLIConfig.h"
#include "CLIDataFile.h"
#include "CLIFileAttributes.h"
#include "CLIFileCollection.h"
#include "CLIGlobalData.h"
#include "CLILocalhostManager.h"
#include "CLIProxyManager.h"
#include "CLISharedData.h"
#include "PlatformFileId.h"
#include "QBPlatformSystemRoots.h"
#include "QBBenchClientState.h"
#include "QBBenchTempDir.h"
#include "QBBenchWrk.h"
#include "QBFileAttributes.h"
#include "QBFileState.h"
#include "QBJsonLockingData.h"
#include "QBLogChannelConfig.h"
#include "QBTestNginx.h"

namespace {

constexpr int kRecords = 1000;
constexpr double kGoalP99Ms = 5;

// The CPU time (user and system) of this process so far, in seconds.
double processCpuSeconds() {
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// wrkMeasure with wrk running as the account (setpriv: its user, its group, no other groups).
qbbench::WrkFigures wrkMeasureAs(const struct passwd& account, const std::string& heading,
                                 const std::string& url, const qbbench::WrkLoad& load) {
    const std::string command = "setpriv --reuid=" + std::to_string(account.pw_uid) +
                                " --regid=" + std::to_string(account.pw_gid) + " --clear-groups wrk -t" +
                                std::to_string(load.threads) + " -c" + std::to_string(load.connections) +
                                " -d";
    const std::string rest =
        "s --latency -H 'Connection: " + std::string(load.keepAlive ? "keep-alive" : "close") + "' '" + url +
        "' 2>&1";
    int status = 0;
    if (load.warmUpSeconds > 0) {
        qbbench::runCommand(command + std::to_string(load.warmUpSeconds) + rest, status);
    }
    std::string report = qbbench::runCommand(command + std::to_string(load.seconds) + rest, status);
    if (status != 0) {
        report = "wrk failed:\n" + report;
    }
    std::printf("== %s: %s (as %s, %s, %d s after %d s warm-up)\n%s\n", heading.c_str(), url.c_str(),
                account.pw_name, load.keepAlive ? "keep-alive" : "no keep-alive", load.seconds,
                load.warmUpSeconds, report.c_str());
    std::fflush(stdout);
    return qbbench::wrkFigures(report);
}

}  // namespace

int main(int argc, char** argv) {
    const int cores = qbbench::coresGiven();
    qbbench::WrkLoad load;
    load.seconds = qbbench::durationArgument(argc, argv);
    load.warmUpSeconds = qbbench::intArgument(argc, argv, "--warm-up=", 2);
    load.threads = cores;
    const int rounds = qbbench::intArgument(argc, argv, "--rounds=", 3);
    if (!qbbench::haveWrkAndNginx("CLIAPIRequestAttributes_bench")) {
        return 0;
    }
    QBBenchTempDir folder;
    std::filesystem::create_directories(folder.path() + "/www");
    ::setenv("QB_REGISTRY_ROOT", (folder.path() + "/registry").c_str(), 1);
    QBLog::channelConfig().setFilterFromString("*,ERROR+");

    const int port = qbbench::freeLoopbackPorts();
    QBBenchClientState client(folder.path(), port);
    CLIFileCollection& files = client.files;
    for (int i = 0; i < kRecords; ++i) {
        const std::string url = "http://cdn.test/titles/" + std::to_string(i) + ".bin";
        if (!files.addFile(url, 0, 0, false, false, "", 0)) {
            std::printf("could not add %s\n", url.c_str());
            return 1;
        }
        auto record = files.getFileAttributes(QBFileAttributes::makeFileKey(0, url));
        record->setString(QBFileAttributes::STATUS, QBFileState::S_DOWNLOADING.toString());
        record->setInt64(QBFileAttributes::SIZE, 1000000000);
        record->setInt64(QBFileAttributes::PROGRESS, 1000L * i);
    }
    // The desktop user's finished download at its own path, the user its owner.
    const struct passwd* nobodyEntry = ::getpwnam("nobody");
    const bool users = ::geteuid() == 0 && nobodyEntry != nullptr && qbbench::haveProgram("setpriv");
    const struct passwd nobody = users ? *nobodyEntry : passwd{};
    const std::string usersUrl = "http://cdn.test/users/finished.bin";
    if (users) {
        // The service is told who the desktop user is, as QB_DESKTOP_USER tells it.
        qbplatform::setConfiguredDesktopAccount("nobody");
        const std::string downloads = folder.path() + "/user/Downloads";
        const std::string path = downloads + "/finished.bin";
        ::chmod(folder.path().c_str(), 0755);
        std::filesystem::create_directories(downloads);
        ::chown((folder.path() + "/user").c_str(), nobody.pw_uid, nobody.pw_gid);
        ::chown(downloads.c_str(), nobody.pw_uid, nobody.pw_gid);
        std::ofstream(path, std::ios::binary) << std::string(1 << 20, 'u');
        ::chown(path.c_str(), nobody.pw_uid, nobody.pw_gid);
        files.addFile(usersUrl, 0, 0, false, false, "", 0);
        auto record = files.getFileAttributes(QBFileAttributes::makeFileKey(0, usersUrl));
        record->setString(QBFileAttributes::STATUS, QBFileState::S_COMPLETE.toString());
        record->setString(QBFileAttributes::PATH, path);
        record->setString(QBFileAttributes::OWNER, nobody.pw_name);
        record->setInt64(QBFileAttributes::SIZE, 1 << 20);
        record->setInt64(QBFileAttributes::PROGRESS, 1 << 20);
        record->setBool(QBFileAttributes::SIMPLE_DOWNLOAD_MECHANISM, true);
        PlatformFileId file;
        if (PlatformFileId::ofEntry(AT_FDCWD, path.c_str(), file) == 0) {
            CLIDataFile::pin(*record, file);
        }
    } else {
        std::printf("not root, no account nobody or no setpriv: the user's polls are not measured\n");
    }
    CLIProxyManager proxyManager(client.configuration, client.globalData);
    auto server = std::make_unique<CLILocalhostManager>(client.sharedData, client.globalData,
                                                        client.configuration, files, proxyManager);
    server->start("CLILocalhostManager");
    const std::string api = "http://127.0.0.1:" + std::to_string(port) + "/api?";
    const std::string pollUrl = api + "function=getFileAttributes&complete=1&url=http%3A%2F%2Fcdn.test%2Ftitles%2F500.bin";

    // nginx serves the very bytes of the poll's answer.
    int status = 0;
    const std::string answer = qbbench::runCommand("curl -s '" + pollUrl + "'", status);
    std::ofstream(folder.path() + "/www/attributes.json") << answer;
    QBTestNginx::Options nginxOptions;
    nginxOptions.workers = cores;
    QBTestNginx nginx(folder.path() + "/www", nginxOptions);
    if (status != 0 || answer.empty() || !nginx.started()) {
        std::printf("no answer to the poll (%s), or nginx did not start: %s\n", answer.c_str(), nginx.error().c_str());
        server->stop(true);
        return 1;
    }
    std::printf("cores given: %d; nginx workers: %d; wrk -t%d -c%d; the poll's answer: %zu bytes\n", cores, cores,
                load.threads, load.connections, answer.size());

    enum { POLLS, PING, NGINX, USERS, USERS_NEW_CONNECTION, TARGETS };
    const std::string names[TARGETS] = {
        "getFileAttributes&complete=1, 1 of 1,000 records", "ping", "nginx, the poll's bytes",
        "getFileAttributes&complete=1, the user's finished download, by the user",
        "the same, a new connection per poll"};
    const std::string usersPollUrl =
        api + "function=getFileAttributes&complete=1&url=http%3A%2F%2Fcdn.test%2Fusers%2Ffinished.bin";
    const std::string urls[TARGETS] = {pollUrl, api + "function=ping", nginx.url("/attributes.json"),
                                       usersPollUrl, usersPollUrl};
    if (users) {
        const std::string usersAnswer = qbbench::runCommand("curl -s '" + usersPollUrl + "'", status);
        std::printf("the user's poll's answer: %s\n", usersAnswer.c_str());
    }
    const size_t targets = users ? TARGETS : USERS;
    qbbench::WrkLoad newConnections = load;
    newConnections.keepAlive = false;
    // The CPU time this process (the local server) spends per request of the measured run: less
    // swayed than the rate by what else the machine runs at the time.
    std::vector<std::vector<double>> cpuPerRequest(targets);
    const std::vector<std::vector<qbbench::WrkFigures>> figures =
        qbbench::wrkRotated(targets, rounds, [&](size_t which, int round) {
            const std::string heading = "round " + std::to_string(round) + ", " + names[which];
            const bool asUser = which == USERS || which == USERS_NEW_CONNECTION;
            qbbench::WrkLoad measured = which == USERS_NEW_CONNECTION ? newConnections : load;
            if (measured.warmUpSeconds > 0) {
                qbbench::WrkLoad warmUp = measured;
                warmUp.seconds = measured.warmUpSeconds;
                warmUp.warmUpSeconds = 0;
                std::printf("(warm-up) ");
                asUser ? wrkMeasureAs(nobody, heading, urls[which], warmUp)
                       : qbbench::wrkMeasure(heading, urls[which], warmUp);
                measured.warmUpSeconds = 0;
            }
            const double before = processCpuSeconds();
            const qbbench::WrkFigures result = asUser ? wrkMeasureAs(nobody, heading, urls[which], measured)
                                                      : qbbench::wrkMeasure(heading, urls[which], measured);
            const double requests = result.requestsPerSec * measured.seconds;
            cpuPerRequest[which].push_back(requests > 0 && which != NGINX
                                               ? (processCpuSeconds() - before) * 1e6 / requests
                                               : std::nan(""));
            return result;
        });
    server->stop(true);
    server.reset();

    std::printf("keep-alive, %d rounds of %d s (each after %d s warm-up), %d connections:\n", rounds, load.seconds,
                load.warmUpSeconds, load.connections);
    qbbench::wrkPrintComparison(names[POLLS], figures[POLLS], names[NGINX], figures[NGINX], "none", "none");
    qbbench::wrkPrintComparison(names[PING], figures[PING], names[NGINX], figures[NGINX], "none", "none");
    if (users) {
        qbbench::wrkPrintComparison(names[USERS], figures[USERS], names[NGINX], figures[NGINX], "none",
                                    "none");
        qbbench::wrkPrintComparison(names[USERS_NEW_CONNECTION], figures[USERS_NEW_CONNECTION], names[NGINX],
                                    figures[NGINX], "none", "none");
    }
    for (size_t which = 0; which < targets; ++which) {
        if (which == NGINX) {
            continue;
        }
        const QBBenchSpread cpu = QBBenchSpreadOf(QBBenchFigures(cpuPerRequest[which]));
        std::printf(
            "  CPU of the local server per request, %s: median %.2f us, spread %.2f-%.2f over %d rounds\n",
            names[which].c_str(), cpu.median, cpu.min, cpu.max, rounds);
    }
    const double p99 = QBBenchSpreadOf(QBBenchFigures(qbbench::wrkP99s(figures[POLLS]))).median;
    std::printf("goal p99 < %.0f ms for the polls (median over the rounds): %s\n", kGoalP99Ms,
                p99 <= 0 ? "no figure" : (p99 < kGoalP99Ms ? "met" : "MISSED"));
    return 0;
}
