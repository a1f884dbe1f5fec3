/*
 * Builds the integrity file in memory in a fixed order: the content's hash goes into the head, the
 * raw block digests follow the serialized head, and the hash over all of it comes last because it
 * covers every byte before it.
 */
#include "QBTestIntegrityFile.h"

#include <memory>

#include "QBData.h"
#include "QBHashAlgorithm.h"
#include "QBHasher.h"
#include "QBHex.h"

namespace qbtest {

namespace {

std::string sha1(const char* bytes, size_t length) {
    std::unique_ptr<QBHasher> hasher(QBHasher::createInstance(QBHashAlgorithm::sha1()));
    return hasher->computeHash(bytes, length);
}

}  // namespace

IntegrityFile makeIntegrityFile(const std::string& content, int64_t blockSize) {
    const auto block = static_cast<size_t>(blockSize);
    // Rounds up, so 10 bytes in blocks of 4 make 3 blocks; empty content makes none and leaves
    // only the head. A blockSize of 0 would divide by zero.
    const size_t blocks = (content.size() + block - 1) / block;
    IntegrityFile file;
    file.fileHash = QBToHex(sha1(content.data(), content.size()));
    QBData head("QBMD");
    head.setValue("QB-Block-Size", blockSize);
    head.setValue("QB-Num-Blocks", static_cast<int64_t>(blocks));
    head.setValue("Content-Length", static_cast<int64_t>(content.size()));
    head.setValue("QB-File-Hash", file.fileHash);
    file.bytes = head.serialize();
    for (size_t i = 0; i < blocks; ++i) {
        // Every hash block is hashed whole: the last one as if zeros filled it up.
        std::string piece = content.substr(i * block, block);
        piece.resize(block, '\0');
        file.bytes += sha1(piece.data(), piece.size());
    }
    file.metadataHash = QBToHex(sha1(file.bytes.data(), file.bytes.size()));
    return file;
}

}  // namespace qbtest
