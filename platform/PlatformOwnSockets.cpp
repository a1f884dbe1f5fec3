/*
 * Keeps two maps in step under one lock, from descriptor to socket identity and from inode back to
 * descriptor. Adding and removing both go through drop, so an old entry leaves the two maps
 * together. A question about an inode finds the descriptor in the maps and then lets fstat decide.
 * Running library calls are counted apart, in an atomic that needs no lock.
 */
#include "PlatformOwnSockets.h"

#include <sys/stat.h>

#include <atomic>
#include <mutex>
#include <new>
#include <unordered_map>

namespace {

struct OwnSocketEntry {
    dev_t device = 0;
    uint64_t inode = 0;
};

struct OwnSocketTable {
    std::mutex lock;  // guards both maps
    std::unordered_map<int, OwnSocketEntry> byDescriptor;
    std::unordered_map<uint64_t, int> byInode;

    // Drops the entry at fd (the lock held).
    void drop(int fd) {
        const auto at = byDescriptor.find(fd);
        if (at == byDescriptor.end()) {
            return;
        }
        const auto named = byInode.find(at->second.inode);
        // The inode may have been recorded again elsewhere: after inode 50 at descriptor 7 and
        // then at 9, byInode says 9, and dropping 7 must leave that.
        if (named != byInode.end() && named->second == fd) {
            byInode.erase(named);
        }
        byDescriptor.erase(at);
    }
};

OwnSocketTable& ownSocketTable() {
    // Never destroyed: a socket may still be closed on another thread while the process exits.
    static OwnSocketTable* table = new OwnSocketTable;
    return *table;
}

std::atomic<int> g_ownSocketLibraryCalls{0};

}  // namespace

void PlatformOwnSockets::add(int fd) {
    struct stat status {};
    if (fd < 0 || ::fstat(fd, &status) != 0 || !S_ISSOCK(status.st_mode)) {
        return;
    }
    OwnSocketTable& table = ownSocketTable();
    const std::lock_guard<std::mutex> guard(table.lock);
    // Without this the inode formerly recorded at fd would go on naming it.
    table.drop(fd);
    try {
        const OwnSocketEntry entry{status.st_dev, static_cast<uint64_t>(status.st_ino)};
        table.byDescriptor[fd] = entry;
        table.byInode[entry.inode] = fd;
    } catch (const std::bad_alloc&) {
        // If the second insertion fails the first is already in place; this takes it out again.
        table.drop(fd);
    }
}

void PlatformOwnSockets::remove(int fd) {
    OwnSocketTable& table = ownSocketTable();
    const std::lock_guard<std::mutex> guard(table.lock);
    table.drop(fd);
}

bool PlatformOwnSockets::holds(uint64_t inode) {
    OwnSocketTable& table = ownSocketTable();
    int fd = -1;
    OwnSocketEntry entry;
    {
        const std::lock_guard<std::mutex> guard(table.lock);
        const auto named = table.byInode.find(inode);
        if (named == table.byInode.end()) {
            return false;
        }
        fd = named->second;
        const auto at = table.byDescriptor.find(fd);
        if (at == table.byDescriptor.end()) {
            return false;
        }
        // Copied so that fstat runs without the lock. Should fd be closed or reused meanwhile, the
        // comparison below notices another socket.
        entry = at->second;
    }
    // The descriptor still holds that very socket: it was not closed behind the layer's back.
    struct stat status {};
    return ::fstat(fd, &status) == 0 && S_ISSOCK(status.st_mode) && status.st_dev == entry.device &&
           static_cast<uint64_t>(status.st_ino) == entry.inode;
}

bool PlatformOwnSockets::libraryCallRunning() {
    return g_ownSocketLibraryCalls.load() > 0;
}

size_t PlatformOwnSockets::count() {
    OwnSocketTable& table = ownSocketTable();
    const std::lock_guard<std::mutex> guard(table.lock);
    return table.byDescriptor.size();
}

PlatformOwnSockets::LibraryCall::LibraryCall() {
    // A count and not a flag, because scopes nest and overlap: with two alive, the end of one
    // leaves 1, still running.
    g_ownSocketLibraryCalls.fetch_add(1);
}

PlatformOwnSockets::LibraryCall::~LibraryCall() {
    g_ownSocketLibraryCalls.fetch_sub(1);
}
