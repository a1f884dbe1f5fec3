#include "CLIBadSourceFinder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "CLIGlobalData.h"
#include "CLIOwnApiPorts.h"
#include "CLIProxyManager.h"
#include "PlatformDirHandle.h"
#include "QBCheck.h"
#include "QBHttpBroker.h"
#include "QBHttpRequest.h"
#include "QBHttpResponse.h"
#include "QBLog.h"

namespace {

// The length an answer announces; false when it has none that is a plain decimal number.
bool contentLength(const QBHttpResponse& response, int64_t& length) {
    const std::string& text = response.getValue("Content-Length");
    if (text.empty() || text.size() > 18 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return false;
    }
    length = std::strtoll(text.c_str(), nullptr, 10);
    return true;
}

}  // namespace

CLIBadSourceFinder::CLIBadSourceFinder(const std::string& url, const std::string& path, CLIGlobalData& globalData,
                                       CLIProxyManager* proxyManager, CLIPathClaims* claims)
    : m_url(url), m_path(path + SUFFIX), m_globalData(globalData), m_proxyManager(proxyManager) {
    // A copy in use must not be deleted by the housekeeping thread: off its list, and claimed for
    // a pass that read the list before.
    if (claims != nullptr) {
        m_claim.emplace(*claims, std::vector<std::string>{m_path});
    }
    m_globalData.removeStringFromArray(CLIGlobalData::KNOWN_GOOD_FILES, m_path);
}

CLIBadSourceFinder::~CLIBadSourceFinder() {
    if (m_fp != nullptr) {
        std::fclose(m_fp);
        m_fp = nullptr;
        m_globalData.addKnownGoodFile(m_path);
    }
}

bool CLIBadSourceFinder::downloadDirect() {
    auto* request = new QBHttpRequest();
    if (!QBHttpRequest::setCommonAttributes(*request, m_url, QBHttpRequest::HttpMethod::GET,
                                            QBHttpRequest::HttpVersion::V1_1, USER_AGENT)) {
        delete request;
        QBLOG(CLI_BAD_SOURCE_FINDER, WARN, "Couldn't make a connection for '", m_url, "'");
        return false;
    }
    QBHttpBroker broker(m_proxyManager, true, "");
    broker.setRefusedPorts(CLIOwnApiPorts::refused(m_globalData));
    broker.setSocketTimeout(m_socketTimeoutUsec);
    if (!broker.send(m_url, request, m_proxyManager != nullptr ? m_proxyManager->getProxyServer() : "")) {
        QBLOG(CLI_BAD_SOURCE_FINDER, WARN, "Failed at creating stream for '", m_url, "'");
        return false;
    }
    // The head first: a copy already on disk may make the body unnecessary.
    bool complete = false;
    while (!complete && !broker.response().headersReceived()) {
        if (!broker.update(complete, 250)) {
            QBLOG(CLI_BAD_SOURCE_FINDER, WARN, "Failed at creating stream for '", m_url, "'");
            return false;
        }
    }
    const QBHttpResponse& response = broker.response();
    // Only the whole content is a trusted copy: an error page with a length is not.
    if (response.getStatusCode() != 200) {
        QBLOG(CLI_BAD_SOURCE_FINDER, WARN, "Origin answered ", response.getStatusCode(), " for '", m_url,
              "', no known good copy.");
        return false;
    }
    int64_t length = 0;
    if (!contentLength(response, length)) {
        return false;
    }
    if (length > MAX_SIZE) {
        QBLOG(CLI_BAD_SOURCE_FINDER, INFO, "Content-length '", length, "' is too big, max '", MAX_SIZE, "'");
        return false;
    }
    m_size = length;
    QBASSERT(CLI_BAD_SOURCE_FINDER, m_fp == NULL);
    PlatformDirHandle folder;
    const bool folderOpen = folder.openParentOf(m_path) == 0;
    if (folderOpen && _reuseCopy(folder, folder.name())) {
        QBLOG(CLI_BAD_SOURCE_FINDER, INFO, "File '", m_path, "' already exists, skipping download.");
        return true;
    }
    QBLOG(CLI_BAD_SOURCE_FINDER, INFO, "Attempting to download '", m_url, "'");
    // A new file of its own: whatever stands at the name goes first (a link or another name of a
    // file is removed itself, never what it names), and the exclusive create refuses anything put
    // there meanwhile.
    int fd = -1;
    if (folderOpen && (folder.removeEntry(folder.name()) == 0 || errno == ENOENT)) {
        fd = folder.openRegularFile(folder.name(), O_RDWR | O_CREAT | O_EXCL, 0644);
    }
    if (fd >= 0) {
        m_fp = ::fdopen(fd, "wb+");
        if (m_fp == nullptr) {
            ::close(fd);
        }
    }
    if (m_fp == nullptr) {
        QBLOG(CLI_BAD_SOURCE_FINDER, WARN, "Unable to open '", m_path, "' for writing and reading for '", m_url,
              "'", " [", QBLog::errorMessageLibC(), "]");
        return false;
    }
    while (!complete) {
        if (!broker.update(complete, 250)) {
            break;
        }
    }
    const std::string& body = broker.response().getBody();
    const int64_t received = std::min<int64_t>(static_cast<int64_t>(body.size()), m_size);
    for (int64_t done = 0; done < received;) {
        const size_t piece = static_cast<size_t>(std::min<int64_t>(received - done, PIECE_SIZE));
        if (std::fwrite(body.data() + done, 1, piece, m_fp) != piece) {
            QBLOG(CLI_BAD_SOURCE_FINDER, WARN, "Bad write, aborting '", m_url, "'");
            return false;
        }
        done += static_cast<int64_t>(piece);
    }
    std::fflush(m_fp);
    return complete && received == m_size;
}

bool CLIBadSourceFinder::_reuseCopy(const PlatformDirHandle& folder, const std::string& name) {
    const int fd = folder.openRegularFile(name, O_RDONLY);
    if (fd < 0) {
        if (errno != ENOENT) {
            QBLOG(CLI_BAD_SOURCE_FINDER, WARN, "Unable to open '", m_path, "' for reading for '", m_url, "'");
        }
        return false;
    }
    // Only a copy this service made: a file of someone else's, or one with another name (a hard
    // link to a file elsewhere), is no trusted copy and is replaced.
    struct stat status {};
    if (::fstat(fd, &status) != 0 || status.st_size != m_size || status.st_uid != ::geteuid() ||
        status.st_nlink != 1) {
        ::close(fd);
        return false;
    }
    m_fp = ::fdopen(fd, "rb");
    if (m_fp == nullptr) {
        ::close(fd);
        QBLOG(CLI_BAD_SOURCE_FINDER, WARN, "Unable to open '", m_path, "' for reading for '", m_url, "'");
        return false;
    }
    return true;
}

bool CLIBadSourceFinder::checkBuffer(int64_t offset, int64_t length, const char* data) {
    QBEXPECT(CLI_BAD_SOURCE_FINDER, offset + length <= m_size);
    if (m_fp == nullptr) {
        QBLOG(CLI_BAD_SOURCE_FINDER, INFO, "File not open for '", m_url, "'");
        return true;
    }
    if (fseeko(m_fp, static_cast<off_t>(offset), SEEK_SET) != 0) {
        QBLOG(CLI_BAD_SOURCE_FINDER, WARN, "Can't seek to offset ", offset, " for file '", m_url, "'");
        return true;
    }
    if (ftello(m_fp) != static_cast<off_t>(offset)) {
        QBLOG(CLI_BAD_SOURCE_FINDER, WARN, "Tell doesn't match seek for file '", m_url, "'");
        return true;
    }
    std::vector<char> copy(static_cast<size_t>(std::max<int64_t>(length, 0)));
    if (std::fread(copy.data(), 1, copy.size(), m_fp) != copy.size()) {
        QBLOG(CLI_BAD_SOURCE_FINDER, WARN, "Unable to read ", length, " bytes at offset ", offset, ", file '", m_url,
              "'");
        return true;
    }
    return copy.empty() || std::memcmp(copy.data(), data, copy.size()) == 0;
}
