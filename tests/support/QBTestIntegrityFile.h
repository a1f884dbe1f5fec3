// Test helper: the integrity file of a download under the old mechanism, as the control plane's
// integrity server keeps it for a file's bytes: a "QBMD" head (QB-Block-Size, QB-Num-Blocks,
// Content-Length, QB-File-Hash) and the SHA-1 digest of every hash block, 20 raw bytes each (the
// last block hashed as if zeros filled it up to the block size, as the service checks it). A
// test serves it under its name from the folder that QBMDServerURL names, and hands its
// metadataHash (with the file's size and hash) to the service in a search result.
#pragma once

#include <cstdint>
#include <string>

namespace qbtest {

struct IntegrityFile {
    std::string bytes;         // the whole integrity file
    std::string metadataHash;  // its own SHA-1 digest, lower-case hexadecimal
    std::string fileHash;      // the SHA-1 digest of the content, lower-case hexadecimal
    std::string name() const { return metadataHash + ".qbmd"; }
};

// The hash block size of the old mechanism.
inline constexpr int64_t kOldMechanismHashBlockSize = 0x40000;

IntegrityFile makeIntegrityFile(const std::string& content, int64_t blockSize = kOldMechanismHashBlockSize);

}  // namespace qbtest
