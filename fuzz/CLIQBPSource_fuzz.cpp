// What another client sends on a QBP source's connection: message heads, DATA bodies and garbage,
// delivered in segments, to a source in one of the ways the File creates it on a socket.
// Input: one byte choosing the case (accepted CONNECT, accepted HELPCONNECT, pooled SWITCH,
// accepted SWITCH), one byte giving the record's progress (n * 4), one byte the segment size
// ((n + 1) * 53), then the stream.
//
// Properties: nothing the peer sends ends the process; every write into the File lies inside the
// file; the File's peer counts follow the source's state; the live-source count returns to 0.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "../tests/client/download/CLISourceTestSupport.h"
#include "CLIFileAttributes.h"
#include "CLIGlobalData.h"
#include "CLIQBPSource.h"
#include "CLISharedData.h"
#include "QBFuzzSupport.h"
#include "QBFuzzTcpPair.h"
#include "QBJsonLockingData.h"
#include "QBNetTcpSocket.h"

namespace {

constexpr int64_t FILE_SIZE = 1024;

class FileBoundCheckingFile : public CLIFakeSourceFile {
public:
    void write(const char* bytes, int64_t offset, int64_t length, CLIDownloadManager::Source* writer) override {
        QBFuzz::check(offset >= 0 && length >= 0 && offset + length <= FILE_SIZE, "write outside the file",
                      std::to_string(offset) + "+" + std::to_string(length));
        CLIFakeSourceFile::write(bytes, offset, length, writer);
    }
};

void checkCounts(const CLIDownloadManager::QBPSource& source, const FileBoundCheckingFile& file) {
    const int state = source.getState();
    QBFuzz::check(file.numDLPeers == (state == CLIDownloadManager::QBPSource::CLINDLM_DOWNLOADING ? 1 : 0),
                  "downloading count", std::to_string(file.numDLPeers));
    QBFuzz::check(file.numULPeers == (state == CLIDownloadManager::QBPSource::CLINDLM_UPLOADING ? 1 : 0),
                  "uploading count", std::to_string(file.numULPeers));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    QBFuzz::setUp();
    static QBJsonLockingData configuration;
    static CLIGlobalData globalData(configuration);
    static CLISharedData sharedData(".", "data.dat", configuration);
    if (size < 3 || size > 48 * 1024) {
        return 0;
    }
    const int which = data[0] % 4;
    const bool upload = which == 0 || which == 3;
    const bool switching = which == 2 || which == 3;
    const std::string stream = QBFuzz::text(data + 3, size - 3);
    const size_t segment = (static_cast<size_t>(data[2]) + 1) * 53;

    QBFuzz::TcpPair pair;
    if (!pair.ready()) {
        return 0;
    }
    auto record = std::make_shared<CLIFileAttributes>(globalData, configuration, sharedData);
    record->setInt64(QBFileAttributes::SIZE, FILE_SIZE);
    record->setInt64(QBFileAttributes::PROGRESS, std::min<int64_t>(int64_t(data[1]) * 4, FILE_SIZE));
    record->setInt64(QBFileAttributes::HASH_BLOCK_SIZE, 128);
    record->setString(QBFileAttributes::INTEGRITY_MASTER_VERSION, "m");
    record->setString(QBFileAttributes::STATUS, "DOWNLOADING");
    FileBoundCheckingFile file;
    file.content = std::string(FILE_SIZE, 'c');
    file.ranges = {{0, 100}, {100, 300}, {400, 624}};
    {
        auto source = std::make_unique<CLIDownloadManager::QBPSource>(
            &globalData, &file, &configuration, 0, record, "ab(TCP4:127.0.0.1:1)", pair.near, upload, switching);
        pair.near = nullptr;
        size_t sent = 0;
        char sink[65536];
        for (int i = 0; i < 3000; ++i) {
            if (sent < stream.size()) {
                const size_t n = std::min(segment, stream.size() - sent);
                const int written = QBNetTcpSocketSend(pair.far, stream.data() + sent, static_cast<int>(n));
                sent += static_cast<size_t>(std::max(written, 0));
            }
            while (QBNetTcpSocketRecv(pair.far, sink, sizeof sink) > 0) {
            }
            if (source->update(true, true)) {
                break;
            }
            checkCounts(*source, file);
            if (sent >= stream.size() && i > 200) {
                break;
            }
        }
    }
    file.engine.flushShutdownSockets();
    QBFuzz::check(globalData.calc64(QBGlobalData::CURRENT_QBP_SOURCES) == 0, "live sources after destruction");
    QBFuzz::check(file.numDLPeers == 0 && file.numULPeers == 0, "peer counts after destruction");
    return 0;
}
