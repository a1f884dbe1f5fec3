// A diagnostic for finding peers that deliver wrong data. For a sample of downloads the file
// object keeps a trusted copy of the whole file, fetched straight from the origin into a
// companion file (the target path + ".known_good"; for a download to a path a caller named, a file
// of that name in the cache folder's "known_good", so that the service makes and removes no file
// of its own beside a user's), and compares with it every range a source
// delivers and every range this client is about to send to a peer. It only reports: the callers
// log the source or peer. Any comparison that cannot be made (no copy, a range past its end, a
// failed read) reports the bytes as good, so a missing or broken copy never accuses a source.
//
// Only an origin answer of 200 with a length of at most 30 MiB becomes the copy; a copy already
// on disk with that length (a regular file of the service's own, with no other name) is reused.
// The fetch blocks its thread (bounded by the socket time-out), as the copy is needed before the
// first comparison.
//
// The companion lies beside the download, in a folder a local user may control: it is opened,
// removed and created only relative to that folder, opened once (PlatformDirHandle), and never
// through a link. A new copy is always a new file: whatever stood at its name (a link, another
// name of someone else's file, a FIFO) is removed first, never written through.
//
// Owned by the download's file object; used only on the thread CLIDownloadManager; no lock of
// its own. While it exists it claims the companion's name (CLIPathClaims), so the housekeeping
// thread never deletes a copy in use; when it goes, the companion path joins the global data's
// "knownGoodFiles" for the housekeeping thread to delete. Messages go to CLI_BAD_SOURCE_FINDER.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "CLIPathClaims.h"

class CLIGlobalData;
class CLIProxyManager;
class PlatformDirHandle;

class CLIBadSourceFinder {
public:
    static constexpr const char* SUFFIX = ".known_good";
    static constexpr const char* USER_AGENT = "Ovrane Marrowgate Interface";
    static constexpr int64_t MAX_SIZE = 31457280;
    static constexpr size_t PIECE_SIZE = 16384;
    // How long the origin may stay silent while connecting or sending.
    static constexpr int64_t SOCKET_TIMEOUT_USEC = 30000000;

    // proxyManager may be null (a direct connection); claims may be null (no housekeeping thread
    // deletes copies).
    CLIBadSourceFinder(const std::string& url, const std::string& path, CLIGlobalData& globalData,
                       CLIProxyManager* proxyManager = nullptr, CLIPathClaims* claims = nullptr);
    ~CLIBadSourceFinder();
    CLIBadSourceFinder(const CLIBadSourceFinder&) = delete;
    CLIBadSourceFinder& operator=(const CLIBadSourceFinder&) = delete;

    // Makes the companion file hold the origin's whole content and leaves it open.
    bool downloadDirect();
    // False only when the bytes differ from the copy.
    bool checkBuffer(int64_t offset, int64_t length, const char* data);

    const std::string& getPath() const { return m_path; }
    int64_t getSize() const { return m_size; }
    void setSocketTimeout(int64_t usec) { m_socketTimeoutUsec = usec; }

private:
    // The copy already on disk, opened for reading, when it can be reused.
    bool _reuseCopy(const PlatformDirHandle& folder, const std::string& name);

    std::string m_url;
    int64_t m_size = 0;
    std::string m_path;
    // The companion's name, claimed from construction until the copy is closed and listed.
    std::optional<CLIPathClaims::Claim> m_claim;
    FILE* m_fp = nullptr;
    CLIGlobalData& m_globalData;
    CLIProxyManager* m_proxyManager;
    int64_t m_socketTimeoutUsec = SOCKET_TIMEOUT_USEC;
};
