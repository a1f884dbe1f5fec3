// Reading a response whose head arrives in small receive steps: the 64 KiB head the response
// accepts at most, fed in steps of 1 KiB (a slow or hostile server), against the same head in one
// step. Each step looks for the head's end among its new bytes only, so the two cost about the same.
#include <benchmark/benchmark.h>

#include <string>

#include "QBHttpResponse.h"

namespace {

std::string longHead() {
    std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n";
    while (head.size() < QBHttpResponse::MAX_HEAD_SIZE - 64) {
        head += "X-Filler: " + std::string(100, 'f') + "\r\n";
    }
    return head + "\r\nok";
}

void readInSteps(benchmark::State& state) {
    const std::string wire = longHead();
    const size_t step = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        QBHttpResponse response;
        std::string buffer;
        for (size_t pos = 0; pos < wire.size() && !response.isComplete(); pos += step) {
            buffer.append(wire, pos, step);
            response.consume(buffer);
        }
        benchmark::DoNotOptimize(response.isComplete());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * wire.size()));
}
BENCHMARK(readInSteps)->Arg(1024)->Arg(65536);

}  // namespace

BENCHMARK_MAIN();
