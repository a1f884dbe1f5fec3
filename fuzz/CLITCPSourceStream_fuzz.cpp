// What an origin or a peer sends on a TCP source's connection: response heads and bodies framed
// by the source for three outstanding range requests, delivered in segments of a chosen size.
// Input: three bytes giving the requests' lengths (0: up to the end of the file, else n * 37),
// one byte giving the segment size ((n + 1) * 61), then the stream.
//
// Properties: without a complete head the receive buffer never holds more than 16385 bytes;
// every write into the File lies inside the request being served; a request never takes more
// bytes than it asked for.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "../tests/client/download/CLISourceTestSupport.h"
#include "CLIFileAttributes.h"
#include "CLIGlobalData.h"
#include "CLISharedData.h"
#include "CLITCPSource.h"
#include "QBFuzzSupport.h"
#include "QBJsonLockingData.h"
#include "QBNetTcpPort.h"
#include "QBNetTcpSocket.h"

namespace {

// A File that checks each write against the request the source is serving.
class StreamCheckingFile : public CLIFakeSourceFile {
public:
    void write(const char* bytes, int64_t offset, int64_t length,
               CLIDownloadManager::Source* writer) override {
        QBFuzz::check(length >= 0 && offset >= expectedOffset, "write before the request's next byte",
                      std::to_string(offset));
        QBFuzz::check(expectedEnd < 0 || offset + length <= expectedEnd, "write past the request",
                      std::to_string(offset + length));
        expectedOffset = offset + length;
        CLIFakeSourceFile::write(bytes, offset, length, writer);
    }
    int64_t expectedOffset = 0;
    int64_t expectedEnd = -1;
};

class StreamSource : public CLIDownloadManager::TCPSource {
public:
    StreamSource(CLIGlobalData& globalData, StreamCheckingFile& file, QBJsonLockingData& configuration,
                 std::shared_ptr<CLIFileAttributes> record)
        : TCPSource(&globalData, &file, &configuration, 0, std::move(record)), m_checkingFile(file) {}
    ~StreamSource() override { _reset(false); }

    bool update(bool, bool) override { return false; }
    std::string getDescription() override { return "fuzz"; }
    bool isUploading() override { return false; }
    bool isDownloading() override { return true; }
    bool isPeer() override { return false; }
    void stopDownloading() override {}

    bool open(const std::string& key) { return _openSocket(key, true); }
    void addRequest(int64_t offset, int64_t length) {
        _requestList.push_back(Request{{offset, length}, 0, _file});
    }

    // One step as a protocol would take it; false once the source has nothing more to do here.
    bool step() {
        if (_s == nullptr || _requestList.empty()) {
            return false;
        }
        if (_response.isEmpty()) {
            const HeadResult result = _gotResponse();
            if (connectorsMade > 1 || _s == nullptr) {
                return false;  // a garbage answer reconnected
            }
            QBFuzz::check(!_response.isEmpty() || _recvBuffer.size() <= HEAD_LIMIT + 1,
                          "head buffer over the limit", std::to_string(_recvBuffer.size()));
            return result != HeadResult::TOO_LONG;
        }
        const Request& request = _requestList.front();
        m_checkingFile.expectedOffset = request.range.offset;
        m_checkingFile.expectedEnd =
            request.range.length < 0 ? -1 : request.range.offset + request.range.length;
        _writeFileData(true);
        return true;
    }

    size_t progress() const {
        return _recvBuffer.size() + _requestList.size() * 7919 + m_checkingFile.data.size();
    }
    QBNetTcpSocket* socket() const { return _s; }

    int connectorsMade = 0;

protected:
    QBProxyConnector* _createConnector(bool) override {
        ++connectorsMade;
        return new QBProxyConnector(_key, nullptr, std::string(), nullptr, false, false);
    }

private:
    StreamCheckingFile& m_checkingFile;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    QBFuzz::setUp();
    static QBJsonLockingData configuration;
    static CLIGlobalData globalData(configuration);
    static CLISharedData sharedData(".", "data.dat", configuration);
    if (size < 4 || size > 48 * 1024) {
        return 0;
    }
    const std::string stream = QBFuzz::text(data + 4, size - 4);
    const size_t segment = (static_cast<size_t>(data[3]) + 1) * 61;

    QBNetTcpPort* port = QBNetTcpPortOpen("127.0.0.1:0");
    if (port == nullptr) {
        return 0;
    }
    auto record = std::make_shared<CLIFileAttributes>(globalData, configuration, sharedData);
    record->setInt64(QBFileAttributes::SIZE, 1 << 20);
    StreamCheckingFile file;
    QBNetTcpSocket* origin = nullptr;
    {
        StreamSource source(globalData, file, configuration, record);
        int64_t offset = 0;
        for (int i = 0; i < 3; ++i) {
            const int64_t length = data[i] == 0 ? -1 : int64_t(data[i]) * 37;
            source.addRequest(offset, length);
            offset += length < 0 ? 0 : length;
        }
        if (source.open(QBNetTcpPortGetLocalHost(port))) {
            for (int i = 0; i < 2000 && origin == nullptr; ++i) {
                origin = QBNetTcpPortAccept(port);
                if (origin == nullptr) {
                    std::this_thread::sleep_for(std::chrono::microseconds(100));
                }
            }
        }
        size_t sent = 0;
        int idle = 0;
        size_t lastProgress = 0;
        for (int i = 0; origin != nullptr && i < 20000 && idle < 200; ++i) {
            if (sent < stream.size()) {
                const size_t n = std::min(segment, stream.size() - sent);
                const int written = QBNetTcpSocketSend(origin, stream.data() + sent, static_cast<int>(n));
                sent += static_cast<size_t>(std::max(written, 0));
            } else {
                QBNetTcpSocketShutdown(origin);
            }
            if (!source.step()) {
                break;
            }
            const size_t progress = source.progress();
            idle = progress == lastProgress && sent >= stream.size() ? idle + 1 : 0;
            lastProgress = progress;
        }
    }
    if (origin != nullptr) {
        QBNetTcpSocketClose(origin);
    }
    QBNetTcpPortClose(port);
    return 0;
}
