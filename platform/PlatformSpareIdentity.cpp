#include "PlatformSpareIdentity.h"

#include <dirent.h>
#include <grp.h>
#include <pwd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace {

// The candidates, as offsets from FIRST_ID, that something takes.
class TakenIds {
public:
    TakenIds() : m_taken(PlatformSpareIdentity::CANDIDATES, false) {}

    void take(unsigned long long id) {
        if (id >= PlatformSpareIdentity::FIRST_ID && id - PlatformSpareIdentity::FIRST_ID < m_taken.size()) {
            m_taken[id - PlatformSpareIdentity::FIRST_ID] = true;
        }
    }
    void takeRange(unsigned long long first, unsigned long long count) {
        const unsigned long long begin = PlatformSpareIdentity::FIRST_ID;
        const unsigned long long end = begin + m_taken.size();
        const unsigned long long from = first > begin ? first : begin;
        const unsigned long long to = first + count < end ? first + count : end;
        for (unsigned long long id = from; id < to; ++id) {
            m_taken[id - begin] = true;
        }
    }
    bool taken(unsigned offset) const { return m_taken[offset]; }

private:
    std::vector<bool> m_taken;
};

// The numbers after the line's label ("Uid:\t0\t0\t0\t0").
void takeNumbersAfter(const std::string& line, size_t labelLength, TakenIds& taken) {
    std::istringstream numbers(line.substr(labelLength));
    unsigned long long id = 0;
    while (numbers >> id) {
        taken.take(id);
    }
}

// The ids in a status file: users into users, groups and supplementary groups into groups.
void takeStatusIds(const std::string& file, TakenIds& users, TakenIds& groups) {
    std::ifstream status(file);
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("Uid:", 0) == 0) {
            takeNumbersAfter(line, 4, users);
        } else if (line.rfind("Gid:", 0) == 0) {
            takeNumbersAfter(line, 4, groups);
        } else if (line.rfind("Groups:", 0) == 0) {
            takeNumbersAfter(line, 7, groups);
        }
    }
}

// The numeric entries of a folder of /proc.
std::vector<std::string> numericEntries(const std::string& folder) {
    std::vector<std::string> names;
    DIR* listing = ::opendir(folder.c_str());
    if (listing == nullptr) {
        return names;
    }
    while (const dirent* entry = ::readdir(listing)) {
        if (entry->d_name[0] >= '0' && entry->d_name[0] <= '9') {
            names.emplace_back(entry->d_name);
        }
    }
    ::closedir(listing);
    return names;
}

// The ids of every thread of every process (the kernel keeps them per thread, and a thread
// signals with its own). A process that ends meanwhile is passed over.
void takeProcessIds(const std::string& proc, TakenIds& users, TakenIds& groups) {
    for (const std::string& pid : numericEntries(proc)) {
        const std::vector<std::string> threads = numericEntries(proc + "/" + pid + "/task");
        if (threads.empty()) {
            takeStatusIds(proc + "/" + pid + "/status", users, groups);
        }
        for (const std::string& thread : threads) {
            takeStatusIds(proc + "/" + pid + "/task/" + thread + "/status", users, groups);
        }
    }
}

// The ranges of a subordinate-id file ("account:first:count" lines); a file that is not there
// hands out none.
void takeSubordinateRanges(const std::string& file, TakenIds& taken) {
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        const size_t first = line.find(':');
        const size_t second = first == std::string::npos ? std::string::npos : line.find(':', first + 1);
        if (second == std::string::npos) {
            continue;
        }
        char* end = nullptr;
        const unsigned long long start = std::strtoull(line.c_str() + first + 1, &end, 10);
        const unsigned long long count = std::strtoull(line.c_str() + second + 1, &end, 10);
        taken.takeRange(start, count);
    }
}

// The largest buffer an entry is looked up with; an entry larger still is there, so taken.
constexpr size_t kMaxEntryBuffer = 1u << 20;

// Looks the id up with a buffer that grows while the entry does not fit.
template <typename Entry, typename Function>
int lookUpEntry(unsigned id, size_t firstBuffer, Function function, bool& taken) {
    for (size_t size = firstBuffer;; size *= 2) {
        Entry entry{};
        Entry* found = nullptr;
        std::vector<char> buffer(size);
        int error = 0;
        do {
            error = function(id, &entry, buffer.data(), buffer.size(), &found);
        } while (error == EINTR);
        if (error == ERANGE) {
            if (size * 2 > kMaxEntryBuffer) {
                taken = true;  // an entry too large to read is an entry
                return 0;
            }
            continue;
        }
        taken = error == 0 && found != nullptr;
        return error;
    }
}

std::string lookUpError(const char* what, unsigned id, int error) {
    return "the account database did not answer for " + std::string(what) + " " + std::to_string(id) + " (" +
           std::strerror(error) + ")";
}

}  // namespace

int PlatformSpareIdentity::lookUpUser(unsigned id, bool& taken) {
    return lookUpEntry<passwd>(id, 16384, ::getpwuid_r, taken);
}

int PlatformSpareIdentity::lookUpGroup(unsigned id, bool& taken) {
    return lookUpEntry<group>(id, 65536, ::getgrgid_r, taken);
}

bool PlatformSpareIdentity::find(uid_t& uid, gid_t& gid, std::string& error) const {
    TakenIds users;
    TakenIds groups;
    takeProcessIds(m_places.proc, users, groups);
    takeSubordinateRanges(m_places.subuid, users);
    takeSubordinateRanges(m_places.subgid, groups);
    for (unsigned offset = 0; offset < CANDIDATES; ++offset) {
        if (users.taken(offset) || groups.taken(offset)) {
            continue;
        }
        const unsigned candidate = FIRST_ID + offset;
        bool taken = false;
        if (const int failed = m_places.user(candidate, taken); failed != 0) {
            error = lookUpError("user id", candidate, failed);
            return false;
        }
        if (taken) {
            continue;
        }
        if (const int failed = m_places.group(candidate, taken); failed != 0) {
            error = lookUpError("group id", candidate, failed);
            return false;
        }
        if (!taken) {
            uid = static_cast<uid_t>(candidate);
            gid = static_cast<gid_t>(candidate);
            return true;
        }
    }
    error = "every id from " + std::to_string(FIRST_ID) + " to " + std::to_string(FIRST_ID + CANDIDATES - 1) +
            " is an account's, a group's, in a subordinate range or a process's";
    return false;
}
