// DNS replies from the network: a datagram gives addresses or nothing, never more addresses
// than it has room for, and a refused one leaves the caller's list alone. The same bytes as a
// name give a query or nothing, and our own query never passes for a reply.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "CLIDnsLookup.h"
#include "QBFuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    QBFuzz::setUp();
    const std::string datagram = QBFuzz::text(data, size);
    // The reply's own id, so that parsing goes past the header.
    const uint16_t id = size >= 2 ? static_cast<uint16_t>((data[0] << 8) | data[1]) : 0;
    std::vector<uint32_t> out{7};
    const bool ok = CLIDnsLookup::parseAnswer(datagram, id, out);
    QBFuzz::check(ok || out.size() == 1, "a refused reply added addresses");
    QBFuzz::check((out.size() - 1) * 16 <= size, "more addresses than the datagram holds");

    const std::string query = CLIDnsLookup::buildQuery(datagram, id);
    if (!query.empty()) {
        QBFuzz::check(query.size() <= 12 + 255 + 4, "query longer than a name allows", query);
        std::vector<uint32_t> none;
        QBFuzz::check(!CLIDnsLookup::parseAnswer(query, id, none), "a query taken for a reply");
    }
    return 0;
}
