// HTTP responses from origin servers and proxies, read the way a connection delivers them.
// The first input byte holds the settings (HEAD request, body limit), the second the size of
// the pieces for a piecewise read; the rest is the byte stream. Read whole and read in pieces,
// a response must come out the same.
#include <cstddef>
#include <cstdint>
#include <string>

#include "QBFuzzSupport.h"
#include "QBHttpRequest.h"
#include "QBHttpResponse.h"

namespace {

struct Outcome {
    bool error = false;
    bool complete = false;
    bool headersReceived = false;
    std::string head;
    std::string body;
};

// Feeds the stream in pieces of the given size (all at once for 0) the way a connection
// does: unconsumed bytes stay in front of the next piece. At the end of the stream the
// connection closes.
Outcome readStream(QBHttpResponse& response, const std::string& stream, size_t piece) {
    std::string buffer;
    size_t at = 0;
    bool ok = true;
    do {
        const size_t n = piece == 0 ? stream.size() : std::min(piece, stream.size() - at);
        buffer.append(stream, at, n);
        at += n;
        ok = response.consume(buffer);
    } while (ok && at < stream.size() && !response.isComplete());
    if (ok && response.headersReceived() && !response.isComplete() && !response.isBodyLengthKnown()) {
        ok = response.forceCompletionDueToClosedConnection();
    }
    QBFuzz::check(ok == !response.isError(), "result and error state disagree");
    Outcome outcome;
    outcome.error = response.isError();
    outcome.complete = response.isComplete();
    outcome.headersReceived = response.headersReceived();
    outcome.head = response.serialize();
    if (outcome.complete) {
        outcome.body = response.getBody();
    }
    return outcome;
}

void readHeaders(const QBHttpResponse& response) {
    (void)response.getStatusCode();
    (void)response.isOk();
    (void)response.isConnectionReusable();
    (void)response.extractTotalFileSizeFromHeaders();
    for (const QBHttpResponse::Header* header :
         {&QBHttpResponse::Header::CACHE_CONTROL, &QBHttpResponse::Header::CONNECTION,
          &QBHttpResponse::Header::CONTENT_ENCODING, &QBHttpResponse::Header::DATE,
          &QBHttpResponse::Header::PROXY_AUTHENTICATE, &QBHttpResponse::Header::SET_COOKIE,
          &QBHttpResponse::Header::X_CACHE, &QBHttpResponse::Header::X_MARROWGATE_AUTH,
          &QBHttpResponse::Header::CL_LIST}) {
        (void)response.getHeader(*header);
    }
    int64_t first = 0, last = 0, total = 0;
    if (QBHttpResponse::parseContentRange(response.getHeader(QBHttpResponse::Header::CONTENT_RANGE), last,
                                          first, total)) {
        QBFuzz::check(first >= 0 && last >= first && total > last, "accepted range out of order");
    }
}

// A redirect points the next request at the Location; the head that goes out must still be
// one head, whatever the server wrote there.
void followRedirect(const std::string& location) {
    using Request = QBHttpRequest;
    for (const char* origin : {"http://origin.test/a/b?c=d", "https://origin.test:8443/"}) {
        Request request;
        QBFuzz::check(Request::setCommonAttributes(request, origin, Request::HttpMethod::GET,
                                                   Request::HttpVersion::V1_1, "agent"),
                      "request for a plain URL refused");
        (void)Request::updateForRedirect(location, request);
        const std::string head = request.serialize();
        QBFuzz::check(head.find("\r\n\r\n") == head.size() - 4, "redirect split the request head", location);
        std::string proxied;
        const std::string user = "u", password = "p";
        if (Request::serializeHeadersForNonConnectProxy(proxied, "http://origin.test", request, &user,
                                                        &password)) {
            QBFuzz::check(proxied.find("\r\n\r\n") == proxied.size() - 4, "proxy head split", location);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    QBFuzz::setUp();
    if (size < 2) {
        return 0;
    }
    const bool isHead = (data[0] & 1) != 0;
    static const int64_t kLimits[] = {0, 16, 1000, 1 << 20};
    const int64_t limit = kLimits[(data[0] >> 1) & 3];
    const size_t piece = data[1] % 64 + 1;
    const std::string stream = QBFuzz::text(data + 2, size - 2);

    QBHttpResponse whole;
    whole.setMaxBodySize(limit);
    whole.setIsHead(isHead);
    const Outcome all = readStream(whole, stream, 0);

    QBHttpResponse pieces;
    pieces.setMaxBodySize(limit);
    pieces.setIsHead(isHead);
    const Outcome some = readStream(pieces, stream, piece);
    QBFuzz::check(all.error == some.error && all.complete == some.complete &&
                      all.headersReceived == some.headersReceived && all.head == some.head &&
                      all.body == some.body,
                  "reading in pieces gives another response", stream);

    if (whole.headersReceived()) {
        readHeaders(whole);
        const std::string location = whole.getHeader(QBHttpResponse::Header::LOCATION);
        if (!location.empty()) {
            followRedirect(location);
        }
    }
    // A response is reused for the next exchange.
    whole.reset();
    QBFuzz::check(!whole.headersReceived() && !whole.isError() && whole.isEmpty(), "reset left state behind");
    return 0;
}
