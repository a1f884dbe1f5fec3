// Moving a 64 MiB file between two Fennic sources over two Mega ports on 127.0.0.1: the
// downloader asks for the rest of the file from its first missing block (a stand-in scheduler
// state, one REQUEST per second as the contiguous scheduler paces it), the uploader serves it
// from memory through a stand-in block sender. Both ports and sources are driven on one thread,
// one wait per pass. Prints the rate in MiB/s and the CPU time per GiB.
#include <sys/resource.h>

#include <cstdio>
#include <list>
#include <memory>
#include <random>
#include <set>
#include <string>

#include "../tests/client/download/CLIDownloadTestSupport.h"
#include "../tests/client/transport/CLIFennicTestSupport.h"
#include "CLIFennicSource.h"
#include "QBLogChannelConfig.h"
#include "QBNetAddress.h"
#include "QBNetEventSet.h"
#include "QBTimeClock.h"

namespace {

// One thread plays both ends: each pass updates the two ports, waits for network events, hands
// arrived packets to the ports and then updates the two sources. Blocks that reach the downloader
// come out in CountingFile::write, which stores them and moves the start of the range the next
// REQUEST is built from. That count of stored blocks also ends the loop and gives the printed
// rate.
constexpr int64_t FILE_SIZE = int64_t{64} << 20;
constexpr int64_t BLOCKS = FILE_SIZE / 1024;
constexpr int64_t LIMIT_USEC = 300 * 1000000LL;

// Counts the blocks written and the first one still missing.
class CountingFile : public fennictest::FennicFile {
public:
    // Marks only the block that holds offset, so a call must not span two blocks. A block that
    // arrives again is neither copied nor counted, which keeps written equal to the number of
    // distinct blocks.
    void write(const char* bytes, int64_t offset, int64_t length, CLIDownloadManager::Source*) override {
        const int64_t block = offset / 1024;
        if (!have[static_cast<size_t>(block)]) {
            have[static_cast<size_t>(block)] = true;
            ++written;
            data.replace(static_cast<size_t>(offset), static_cast<size_t>(length), bytes, static_cast<size_t>(length));
        }
        // Steps over blocks that came out of order: with 0, 1 and 3 in, firstMissing is 2, and the
        // arrival of 2 moves it to 4.
        while (firstMissing < BLOCKS && have[static_cast<size_t>(firstMissing)]) {
            ++firstMissing;
        }
        if (state()) {
            // The range runs to the end of the file, so it can include later blocks already in.
            // After the last block its length is 0.
            state()->ranges = {BlockRange{static_cast<int32_t>(firstMissing), static_cast<int32_t>(BLOCKS - firstMissing)}};
        }
    }
    std::vector<bool> have = std::vector<bool>(static_cast<size_t>(BLOCKS), false);
    int64_t written = 0;
    int64_t firstMissing = 0;
};

// User plus system time of the whole process, so the figure covers downloader and uploader
// together.
double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main() {
    QBLog::channelConfig().setFilterFromString("*,ERROR+");
    CLIDownloadTestClient client;
    CLIMegaPort down(client.configuration);
    CLIMegaPort up(client.configuration);
    down.update();
    up.update();
    const std::string downAt = "127.0.0.1:" + std::to_string(QBGetPortFromHostPort(down.getLocalAddress()));
    const std::string upAt = "127.0.0.1:" + std::to_string(QBGetPortFromHostPort(up.getLocalAddress()));
    QBNetEventSet* eventSet = QBNetEventSetOpen();
    down.updateEventSet(eventSet, false);
    up.updateEventSet(eventSet, false);

    CountingFile downFile;
    fennictest::FennicFile upFile;
    downFile.fennicEngine.port = &down;
    upFile.fennicEngine.port = &up;
    downFile.downloading = true;
    downFile.ranges = {BlockRange{0, static_cast<int32_t>(BLOCKS)}};
    // Zero-filled to full size up front, so write can replace bytes in place at any offset.
    downFile.data.assign(static_cast<size_t>(FILE_SIZE), '\0');
    upFile.content.resize(static_cast<size_t>(FILE_SIZE));
    // The fixed seed gives the same content on every run.
    std::mt19937 random(5);
    for (char& c : upFile.content) {
        c = static_cast<char>(random());
    }
    const std::string json = R"({"size":)" + std::to_string(FILE_SIZE) +
                             R"(,"hashBlockSize":1048576,"integrityMasterVersion":"m1","integrityVersion":"v1"})";
    auto downloader = std::make_unique<CLIDownloadManager::FennicSource>(
        &client.sharedData, &client.globalData, &downFile, &client.configuration, client.makeRecord(json),
        "up(lan:udp:" + upAt + ";fullcone:udp:" + upAt + ")", 7, nullptr, false, 0);
    auto uploader = std::make_unique<CLIDownloadManager::FennicSource>(
        &client.sharedData, &client.globalData, &upFile, &client.configuration, client.makeRecord(json),
        "down(lan:udp:" + downAt + ";fullcone:udp:" + downAt + ")", 7, nullptr, false, 0);

    const int64_t start = QBGetTimeUsec();
    const double cpuStart = cpuSeconds();
    bool ended = false;
    // Stops when every block is in, after 300 seconds, or as soon as either source reports its
    // end.
    while (downFile.written < BLOCKS && QBGetTimeUsec() - start < LIMIT_USEC && !ended) {
        down.update();
        up.update();
        std::list<QBNetEvent> events;
        QBNetEventSetWait(eventSet, 1000, events);
        std::set<CLIMegaSocket*> reached;
        down.processPackets(reached);
        up.processPackets(reached);
        ended = downloader->update(true, true) || uploader->update(true, true);
    }
    const double seconds = static_cast<double>(QBGetTimeUsec() - start) / 1e6;
    // Read before the sources are torn down and the copies compared, so neither counts as transfer
    // cost.
    const double cpu = cpuSeconds() - cpuStart;
    const double mib = static_cast<double>(downFile.written) / 1024.0;
    // Blocks are 1 KiB, so 65536 of them make 64 MiB; 0.5 s of CPU for those scales by 1024 / 64
    // to 8 s per GiB. With nothing moved, the CPU figure is 0 instead of a division by zero.
    std::printf("Fennic pair, 64 MiB on 127.0.0.1: %.1f MiB moved in %.2f s = %.2f MiB/s, CPU %.2f s per GiB%s%s\n",
                mib, seconds, mib / seconds, mib > 0 ? cpu * 1024.0 / mib : 0.0,
                downFile.data == upFile.content ? ", byte-exact" : ", NOT byte-exact",
                ended ? " (a source ended early)" : "");
    // The sources go first, while the ports, files and client they were given pointers to still
    // exist; the event set closes last.
    downloader.reset();
    uploader.reset();
    down.updateEventSet(eventSet, true);
    up.updateEventSet(eventSet, true);
    QBNetEventSetClose(eventSet);
    return 0;
}
