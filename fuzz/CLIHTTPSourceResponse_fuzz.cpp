// What an origin answers an HTTP source: response heads (status lines, Content-Length,
// Content-Range, Location, Retry-After, cookies) and bodies, delivered in segments to a source
// that asked for one range of a file. Input: one byte choosing the range (offset and length in
// units of 97 bytes, 0 for the whole file), one byte of flags (1 integrity source, 2 simple mode,
// 4 new mechanism), one byte giving the segment size ((n + 1) * 53), then the stream. Redirects
// come back to the same loopback port whatever the Location names.
//
// Properties: every write into the File lies inside the range asked for; a Content-Range that
// parses satisfies 0 <= first <= last < total; numbers past 64 bits and Retry-After values
// near the limit neither overflow nor wrap (the sanitizers watch).
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../tests/client/download/CLISourceTestSupport.h"
#include "CLIFileAttributes.h"
#include "CLIGlobalData.h"
#include "CLIHTTPSource.h"
#include "CLISharedData.h"
#include "QBFuzzSupport.h"
#include "QBJsonLockingData.h"
#include "QBNetTcpPort.h"
#include "QBNetTcpSocket.h"

namespace {

class RangeCheckingFile : public CLIFakeSourceFile {
public:
    void write(const char* bytes, int64_t offset, int64_t length,
               CLIDownloadManager::Source* writer) override {
        QBFuzz::check(length >= 0 && offset >= first && offset + length <= end, "write outside the range",
                      std::to_string(offset) + "+" + std::to_string(length));
        CLIFakeSourceFile::write(bytes, offset, length, writer);
    }
    int64_t first = 0;
    int64_t end = 0;
};

// Every connection after the first (a redirect) goes back to the fuzz port.
class FuzzSource : public CLIDownloadManager::HTTPSource {
public:
    FuzzSource(CLIGlobalData& globalData, RangeCheckingFile& file, QBJsonLockingData& configuration,
               bool integrity, std::shared_ptr<CLIFileAttributes> record, std::string origin)
        : HTTPSource(&globalData, &file, &configuration, integrity, std::move(record)),
          m_origin(std::move(origin)) {}

protected:
    QBProxyConnector* _createConnector(bool) override {
        return new QBProxyConnector(m_origin, nullptr, std::string(), nullptr, false, false);
    }

private:
    std::string m_origin;
};

void checkParsers(const std::string& stream) {
    const std::string line = stream.substr(0, std::min(stream.find('\n'), size_t(200)));
    bool repair = true;
    int64_t first = 0;
    int64_t last = 0;
    int64_t total = 0;
    if (CLIDownloadManager::HTTPSource::parseContentRange(line, repair, first, last, total)) {
        QBFuzz::check(first >= 0 && first <= last && last < total, "Content-Range accepted out of order",
                      line);
    }
    int64_t seconds = 0;
    bool fromDate = false;
    CLIDownloadManager::HTTPSource::parseRetryAfter(line, 1700000000, seconds, fromDate);
    CLIDownloadManager::HTTPSource::statusCode(line);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    QBFuzz::setUp();
    static QBJsonLockingData configuration;
    static CLIGlobalData globalData(configuration);
    static CLISharedData sharedData(".", "data.dat", configuration);
    if (size < 3 || size > 32 * 1024) {
        return 0;
    }
    const std::string stream = QBFuzz::text(data + 3, size - 3);
    checkParsers(stream);

    const int64_t fileSize = 200 * 97;
    const int64_t offset = int64_t(data[0] >> 4) * 97 * 5;
    const int64_t length = (data[0] & 15) == 0 ? fileSize - offset : int64_t(data[0] & 15) * 97;
    const size_t segment = (static_cast<size_t>(data[2]) + 1) * 53;

    QBNetTcpPort* port = QBNetTcpPortOpen("127.0.0.1:0");
    if (port == nullptr) {
        return 0;
    }
    const std::string origin = QBNetTcpPortGetLocalHost(port);
    auto record = std::make_shared<CLIFileAttributes>(globalData, configuration, sharedData);
    record->setString(QBFileAttributes::ORIGIN_URL, "http://" + origin + "/file.bin");
    record->setInt64(QBFileAttributes::SIZE, fileSize);
    record->setBool(CLIFileAttributes::SIMPLE_DOWNLOAD_MECHANISM, (data[1] & 2) != 0);
    record->setBool(CLIFileAttributes::NEW_DOWNLOAD_MECHANISM, (data[1] & 4) != 0);
    RangeCheckingFile file;
    file.first = offset;
    file.end = offset + length;
    file.ranges.push_back({offset, length});

    std::vector<QBNetTcpSocket*> connections;
    {
        FuzzSource source(globalData, file, configuration, (data[1] & 1) != 0, record, origin);
        size_t sent = 0;
        int idle = 0;
        for (int i = 0; i < 4000 && idle < 100; ++i) {
            if (QBNetTcpSocket* accepted = QBNetTcpPortAccept(port)) {
                connections.push_back(accepted);
            }
            QBNetTcpSocket* first = connections.empty() ? nullptr : connections.front();
            const size_t before = sent;
            if (first != nullptr && sent < stream.size()) {
                const size_t n = std::min(segment, stream.size() - sent);
                const int written = QBNetTcpSocketSend(first, stream.data() + sent, static_cast<int>(n));
                sent += static_cast<size_t>(std::max(written, 0));
            } else if (first != nullptr) {
                QBNetTcpSocketShutdown(first);
            }
            if (source.update(true, true)) {
                break;
            }
            idle = sent == before && (first != nullptr || i > 200) ? idle + 1 : 0;
            if (first == nullptr) {
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
        }
    }
    for (QBNetTcpSocket* s : connections) {
        QBNetTcpSocketClose(s);
    }
    QBNetTcpPortClose(port);
    return 0;
}
