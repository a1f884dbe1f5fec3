// The response heads that HTTP sources hand to a download's File: settings, support information,
// size and integrity headers from a server. The first input byte chooses the File (simple mode
// or not, a size already known) and the kind of request; the rest is the head. What the File
// keeps must be something its checker and schedulers can work with.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "CLIConfig.h"
#include "CLIDownloadManager.h"
#include "CLIDownloadManagerFile.h"
#include "CLIFileAttributes.h"
#include "CLIFileCollection.h"
#include "CLIFuzzClient.h"
#include "CLIGlobalData.h"
#include "CLISharedData.h"
#include "QBFuzzSupport.h"
#include "QBHashAlgorithm.h"
#include "QBHttpResponse.h"
#include "QBJsonLockingData.h"
#include "QBJsonParse.h"
#include "QBLog.h"
#include "QBLogChannelConfig.h"
#include "QBSupportResourceCollection.h"

namespace {

// Lets the harness call _advanceProgress itself and set the hash-block size directly, without a
// response that carries it.
class FuzzFile : public CLIDownloadManager::File {
public:
    using File::File;
    using File::_advanceProgress;
    void takeHashBlockSize(int64_t size) { m_hashBlockSize = size; }
};

// An exclusive bound: an accepted hash-block size has to stay below it.
constexpr int64_t LIMIT = CLIDownloadManager::File::HASH_BLOCK_SIZE_LIMIT;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    QBFuzz::setUp();
    CLIFuzzClient& client = CLIFuzzClient::get();
    QBJsonLockingData& configuration = client.configuration;
    CLIGlobalData& globalData = client.globalData;
    CLISharedData& sharedData = client.sharedData;
    CLIFileCollection& files = client.files;
    static QBSupportResourceCollection resources;
    if (size == 0) {
        return 0;
    }
    // Bit 1 selects simple mode and bit 2 a record with known size and integrity data; bits 4 and
    // 8 become the last two arguments of onHTTPSuccess. A first byte of 6, for example, gives a
    // known size and sets the first of those arguments.
    const uint8_t flags = data[0];
    const std::string head = QBFuzz::text(data + 1, size - 1);

    // The object is left open here so that the optional members can be appended; the closing brace
    // follows after them.
    std::string json =
        R"({"cid":0,"url":"http://127.0.0.1:1/f.bin","status":"DOWNLOADING","path":"./fuzz-download.bin",)"
        R"("newDownloadMechanism":true)";
    if (flags & 1) {
        json += R"(,"simpleDownloadMechanism":true)";
    }
    if (flags & 2) {
        // With these numbers the file has two hash blocks, the second one short: 300000 - 262144
        // leaves 37856 bytes.
        json +=
            R"(,"size":300000,"integrityHashAlgorithm":"SHA1","integrityVersion":"v","hashBlockSize":262144,)"
            R"("integritySignature":"S")";
    }
    json += "}";
    auto record =
        std::make_shared<CLIFileAttributes>(globalData, configuration, sharedData, QBJsonParse(json));
    CLIDownloadManager engine(sharedData, globalData, nullptr, configuration, &files, &resources, nullptr,
                              nullptr);
    {
        // Lives in an inner scope so that it is destroyed before the queues are drained below;
        // entries queued during its destruction are then removed too.
        FuzzFile file(configuration, sharedData, globalData, engine, record);
        QBHttpResponse response;
        size_t consumed = 0;
        response.read(head, consumed);
        // An incomplete head skips the response checks, but the progress check further down still
        // runs.
        if (response.headersReceived()) {
            const bool accepted = file.onHTTPSuccess(response, false, flags & 4, flags & 8);
            int64_t hashBlockSize = -1;
            const QBHashAlgorithm* algorithm = nullptr;
            std::string version;
            int64_t rangeFirst = 0;
            // Also fills rangeFirst, which later tells processIntegrityHashHeader where the
            // response's data starts.
            const int64_t fileSize = file.determineFileSizeFromResponse(response, rangeFirst);
            if (accepted && !file.isSimpleMode() &&
                !record->test(CLIFileAttributes::SIMPLE_DOWNLOAD_MECHANISM) &&
                file.parseIntegrityVersionHeader(response, hashBlockSize, algorithm, version)) {
                // Still -1 when the header named no block size; the whole file then counts as one
                // hash block, so a file of 5000 bytes gets a size of 5000.
                if (hashBlockSize == -1) {
                    hashBlockSize = fileSize;
                }
                QBFuzz::check(hashBlockSize > 0 && hashBlockSize < LIMIT,
                              "accepted an unusable hash-block size");
                // Integrity data already in the record stays as it is; only a record without a
                // version takes the values of this head.
                if (!record->getData().contains(CLIFileAttributes::INTEGRITY_VERSION)) {
                    file.setIntegrityData(nullptr, version, algorithm, hashBlockSize, "", "S", response);
                }
                // Set whichever way the branch above went, so the hash header is processed with
                // the size just checked.
                file.takeHashBlockSize(hashBlockSize);
                file.processIntegrityHashHeader(rangeFirst, response.getValue("X-Ovrane-Integrity-Data-Hash"),
                                                response.getValue("X-Ovrane-Integrity-Data-Hash-Range"));
                const int64_t stored = record->calc64(CLIFileAttributes::HASH_BLOCK_SIZE);
                const int64_t offset = record->calc64(CLIFileAttributes::HASH_OFFSET);
                // A nonzero offset must lie inside both the first hash block and the file: with a
                // block of 262144 and a file of 300000 the highest is 262143, with a file of 1000
                // it is 999.
                QBFuzz::check(
                    offset == 0 || (offset < stored && offset < record->calc64(CLIFileAttributes::SIZE)),
                    "hash offset outside hash block 0");
            }
            QBFuzz::check(record->calc64(CLIFileAttributes::HTTP_ONLY_BYTES) <= 1048576,
                          "http-only bytes too many");
        }
        // The claimed progress grows with the input length: 292 bytes give 299008, and from 293
        // bytes (300032) it passes the end of a 300000-byte file.
        file._advanceProgress(static_cast<int64_t>(size) * 1024);
        QBFuzz::check(record->calc64(CLIFileAttributes::SERVABLE_PROGRESS) <=
                          record->calc64(CLIFileAttributes::PROGRESS),
                      "servable beyond progress");
    }
    std::string entry;
    // The second queue is read only when the first gives nothing, and the loop ends once both are
    // empty. Both belong to the shared client and would otherwise grow with every input.
    while (sharedData.dequeue(CLISharedData::DOWNLOAD_MANAGER_QUEUE, entry) ||
           sharedData.dequeue(CLISharedData::BRAIN_QUEUE, entry)) {
    }
    while (globalData.onlineOnlyCommandListSize() > 0) {
        globalData.onlineOnlyCommandListPopFront();
    }
    return 0;
}
