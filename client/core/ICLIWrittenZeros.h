// What a download knows of the zeros it wrote into its data file, asked by the completion gate
// (CLICompletionGate) about each hole it finds: a hole holds the download's own bytes only where
// the download wrote zeros. The download's File keeps that knowledge (CLIWrittenZeros, on the
// download floor, implements this) for as long as it lives; a road to COMPLETE that has no File
// that wrote the bytes passes none, and then every hole is a cut.
//
// Asked on the thread that owns the implementation; the gate keeps no reference.
#pragma once

#include <cstdint>

class ICLIWrittenZeros {
public:
    // Whether every byte of [start, end) was written as zeros by the download, in file-system
    // blocks that nothing else touched. True for an empty range.
    virtual bool wroteZerosOver(int64_t start, int64_t end) const = 0;

protected:
    ICLIWrittenZeros() = default;
    ICLIWrittenZeros(const ICLIWrittenZeros&) = default;
    ICLIWrittenZeros& operator=(const ICLIWrittenZeros&) = default;
    ~ICLIWrittenZeros() = default;
};
