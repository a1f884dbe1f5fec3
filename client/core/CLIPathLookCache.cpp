#include "CLIPathLookCache.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

#include "PlatformDirHandle.h"

namespace {

// What could alter a look: for a folder, an entry made, removed, renamed in or out, changed or
// given other rights (each with the entry's name), and the folder itself renamed, removed or given
// other rights; for what stood at the name, the same of itself. One mask for both (a folder may
// stand at a name another look goes through): the events of other names in a folder are read and
// dropped.
constexpr uint32_t kEvents = IN_MODIFY | IN_ATTRIB | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                             IN_MOVE_SELF | IN_DELETE_SELF;

std::string throughDescriptor(int fd) {
    return "/proc/self/fd/" + std::to_string(fd);
}

}  // namespace

CLIPathLookCache& CLIPathLookCache::process() {
    // Never destroyed: threads may still look while the process exits.
    static CLIPathLookCache* cache = new CLIPathLookCache;
    return *cache;
}

CLIPathLookCache::CLIPathLookCache() : m_fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}

CLIPathLookCache::~CLIPathLookCache() {
    if (m_fd >= 0) {
        ::close(m_fd);
    }
}

bool CLIPathLookCache::find(uid_t account, const std::string& path, Look& out, bool lengthToo) {
    const std::lock_guard<std::mutex> guard(m_lock);
    if (m_fd < 0 || m_kept.empty()) {
        return false;
    }
    const auto it = m_kept.find(Key(path, account));
    if (it == m_kept.end()) {
        return false;
    }
    _readEvents();
    if (!_holds(it->second, lengthToo) || std::chrono::steady_clock::now() - it->second.made >= LIFETIME) {
        _forget(it);
        return false;
    }
    out = it->second.look;
    return true;
}

bool CLIPathLookCache::findAny(const std::string& path, Look& out, bool lengthToo) {
    const std::lock_guard<std::mutex> guard(m_lock);
    if (m_fd < 0 || m_kept.empty()) {
        return false;
    }
    auto it = m_kept.lower_bound(Key(path, 0));
    if (it == m_kept.end() || it->first.first != path) {
        return false;
    }
    _readEvents();
    const auto now = std::chrono::steady_clock::now();
    while (it != m_kept.end() && it->first.first == path) {
        const auto next = std::next(it);
        if (!_holds(it->second, lengthToo) || now - it->second.made >= LIFETIME) {
            _forget(it);
        } else if (it->second.look.found) {
            out = it->second.look;
            return true;
        }
        it = next;
    }
    return false;
}

int CLIPathLookCache::lookAndKeep(uid_t account, const std::string& path, const PlatformDirHandle& folder,
                                  Look& out) {
    const std::string& name = folder.name();
    const auto made = std::chrono::steady_clock::now();
    Kept kept;
    kept.name = name;
    bool watched = false;
    {
        // The watches first, each counted from where it stands now: a change made after that,
        // during the look or later, is told of.
        const std::lock_guard<std::mutex> guard(m_lock);
        if (m_fd >= 0) {
            _readEvents();
            kept.folder = _watch(throughDescriptor(folder.fd()), IN_ONLYDIR);
            if (kept.folder.wd >= 0) {
                Watch::Name& entry = m_watches[kept.folder.wd].names[name];
                ++entry.users;
                kept.folderName = entry.changes;
                kept.entry = _watch(throughDescriptor(folder.fd()) + "/" + name, IN_DONT_FOLLOW);
                if (kept.entry.wd >= 0 || errno == ENOENT) {
                    _readEvents();
                    kept.overflows = m_overflows;
                    watched = _holds(kept, true);
                }
                if (!watched) {
                    _release(kept.entry, "");
                    _release(kept.folder, name);
                }
            }
        }
    }
    out = Look();
    out.folder = folder.status();
    const int rc = PlatformFileId::ofEntry(folder.fd(), name.c_str(), out.entry);
    const int code = errno;
    out.found = rc == 0;
    const bool looked = rc == 0 || code == ENOENT;
    if (watched) {
        const std::lock_guard<std::mutex> guard(m_lock);
        // What was watched is what was looked at: an entry that came or went in between is not
        // kept (its event tells of it as well).
        if (looked && (kept.entry.wd >= 0) == out.found) {
            kept.look = out;
            kept.made = made;
            const auto it = m_kept.find(Key(path, account));
            if (it != m_kept.end()) {
                _forget(it);
            }
            m_kept.emplace(Key(path, account), std::move(kept));
            _prune(made);
        } else {
            _release(kept.entry, "");
            _release(kept.folder, name);
        }
    }
    if (!looked) {
        errno = code;
        return -1;
    }
    return 0;
}

void CLIPathLookCache::clear() {
    const std::lock_guard<std::mutex> guard(m_lock);
    while (!m_kept.empty()) {
        _forget(m_kept.begin());
    }
}

void CLIPathLookCache::_readEvents() {
    alignas(struct inotify_event) char buffer[16384];
    for (;;) {
        const ssize_t got = ::read(m_fd, buffer, sizeof(buffer));
        if (got <= 0) {
            break;  // EAGAIN: none queued
        }
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(struct inotify_event)) <= got;) {
            const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
            at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
            if ((event->mask & IN_Q_OVERFLOW) != 0) {
                ++m_overflows;  // events were lost: no kept look holds
                continue;
            }
            const auto watch = m_watches.find(event->wd);
            if (watch == m_watches.end()) {
                continue;  // a watch removed already
            }
            Changes* changes = &watch->second.changes;
            if (event->len > 0) {
                const auto entry = watch->second.names.find(std::string(event->name));
                changes = entry != watch->second.names.end() ? &entry->second.changes : nullptr;
            }
            if (changes != nullptr) {
                ++((event->mask & IN_MODIFY) != 0 ? changes->written : changes->other);
            }
            if ((event->mask & IN_IGNORED) != 0) {
                // The kernel removed the watch (what it watched is gone, or its file system was
                // unmounted): the looks that count on it no longer hold.
                m_watches.erase(watch);
            }
        }
    }
}

CLIPathLookCache::Mark CLIPathLookCache::_watch(const std::string& path, uint32_t flags) {
    Mark mark;
    const int wd = ::inotify_add_watch(m_fd, path.c_str(), kEvents | IN_MASK_ADD | flags);
    if (wd < 0) {
        return mark;
    }
    Watch& watch = m_watches[wd];
    if (watch.serial == 0) {
        watch.serial = ++m_serials;
    }
    ++watch.users;
    mark.wd = wd;
    mark.serial = watch.serial;
    mark.changes = watch.changes;
    return mark;
}

void CLIPathLookCache::_release(const Mark& mark, const std::string& name) {
    if (mark.wd < 0) {
        return;
    }
    const auto watch = m_watches.find(mark.wd);
    if (watch == m_watches.end() || watch->second.serial != mark.serial) {
        return;
    }
    if (!name.empty()) {
        const auto entry = watch->second.names.find(name);
        if (entry != watch->second.names.end() && --entry->second.users <= 0) {
            watch->second.names.erase(entry);
        }
    }
    if (--watch->second.users <= 0) {
        ::inotify_rm_watch(m_fd, mark.wd);
        m_watches.erase(watch);
    }
}

bool CLIPathLookCache::_holds(const Kept& kept, bool lengthToo) const {
    const auto same = [lengthToo](const Changes& then, const Changes& now) {
        return then.other == now.other && (!lengthToo || then.written == now.written);
    };
    if (kept.overflows != m_overflows) {
        return false;
    }
    const auto folder = m_watches.find(kept.folder.wd);
    if (folder == m_watches.end() || folder->second.serial != kept.folder.serial ||
        !same(kept.folder.changes, folder->second.changes)) {
        return false;
    }
    const auto name = folder->second.names.find(kept.name);
    if (name == folder->second.names.end() || !same(kept.folderName, name->second.changes)) {
        return false;
    }
    if (kept.entry.wd < 0) {
        return true;
    }
    const auto entry = m_watches.find(kept.entry.wd);
    return entry != m_watches.end() && entry->second.serial == kept.entry.serial &&
           same(kept.entry.changes, entry->second.changes);
}

void CLIPathLookCache::_forget(std::map<Key, Kept>::iterator it) {
    _release(it->second.entry, "");
    _release(it->second.folder, it->second.name);
    m_kept.erase(it);
}

void CLIPathLookCache::_prune(std::chrono::steady_clock::time_point now) {
    for (auto it = m_kept.begin(); it != m_kept.end();) {
        const auto next = std::next(it);
        if (now - it->second.made >= LIFETIME) {
            _forget(it);
        }
        it = next;
    }
    while (m_kept.size() > MOST_LOOKS) {
        auto oldest = m_kept.begin();
        for (auto it = m_kept.begin(); it != m_kept.end(); ++it) {
            if (it->second.made < oldest->second.made) {
                oldest = it;
            }
        }
        _forget(oldest);
    }
}
