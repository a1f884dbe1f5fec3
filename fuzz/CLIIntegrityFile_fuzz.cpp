// The integrity file of an old-mechanism download as a server (or the disk) hands it over: a
// header-framed head and the raw digests after it. The first input byte chooses the download's
// size; the rest is the file, named after its own digest so that the parsing runs. A file that is
// taken must leave the checker with a digest for every hash block.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "CLIFileAttributes.h"
#include "CLIFuzzClient.h"
#include "CLIIntegrityChecker.h"
#include "CLIIntegrityFileDownloader.h"
#include "QBFuzzSupport.h"
#include "QBHashAlgorithm.h"
#include "QBHasher.h"
#include "QBHex.h"
#include "QBJsonParse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    QBFuzz::setUp();
    CLIFuzzClient& client = CLIFuzzClient::get();
    if (size == 0) {
        return 0;
    }
    constexpr int64_t BLOCK = 262144;
    const int64_t sizes[] = {1, BLOCK - 1, BLOCK, 10 * BLOCK + 17, 0};
    const int64_t fileSize = sizes[data[0] % 5];
    const std::string content = QBFuzz::text(data + 1, size - 1);
    std::unique_ptr<QBHasher> sha1(QBHasher::createInstance(QBHashAlgorithm::sha1()));
    auto record = std::make_shared<CLIFileAttributes>(client.globalData, client.configuration, client.sharedData,
                                                      QBJsonParse(R"({"url":"http://127.0.0.1:1/f.bin"})"));
    record->setInt64(CLIFileAttributes::SIZE, fileSize);
    record->setString(CLIFileAttributes::METADATA_HASH, QBToHex(sha1->computeHash(content.data(), content.size())));
    CLIIntegrityChecker checker(record, BLOCK);
    CLIIntegrityFileDownloader downloader(record, client.configuration, client.globalData, nullptr, BLOCK);
    if (downloader.processIntegrityFileHelper(content, "fuzz.qbmd", checker) && fileSize > 0 && !checker.hasHashes()) {
        __builtin_trap();
    }
    return 0;
}
