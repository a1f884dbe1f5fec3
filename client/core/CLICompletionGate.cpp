#include "CLICompletionGate.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "CLIActAsOwner.h"
#include "CLIDataFile.h"
#include "CLIEngineQueue.h"
#include "CLIError.h"
#include "CLIFileAttributes.h"
#include "CLIFileStateGuard.h"
#include "ICLIWrittenZeros.h"
#include "PlatformDirHandle.h"
#include "PlatformFileId.h"
#include "QBFileState.h"
#include "QBGuards.h"
#include "QBJson.h"

namespace {

using Verdict = CLICompletionGate::Verdict;

// Closes the descriptor it holds.
class GateDescriptor {
public:
    ~GateDescriptor() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    int fd = -1;
};

int64_t seekFrom(int fd, int64_t from, int whence) {
    const off_t at = ::lseek(fd, static_cast<off_t>(from), whence);
    return at < 0 ? -1 : static_cast<int64_t>(at);
}

// The verdict of an open that failed with the error: what stands there is no file of the
// download's that can be read, nothing stands there, or it cannot be reached.
Verdict verdictOfOpen(int code) {
    switch (code) {
        case ENOENT:
            return Verdict::NOTHING;
        case ELOOP:   // a link at the name
        case EMLINK:  // a file with a second name
        case EISDIR:
        case EINVAL:  // a FIFO, socket or device
            return Verdict::OTHER_FILE;
        default:
            return Verdict::UNREACHABLE;
    }
}

}  // namespace

std::string CLICompletionGate::Judgement::text() const {
    switch (verdict) {
        case Verdict::WHOLE:
            return "is whole";
        case Verdict::NOTHING:
            return "is not there";
        case Verdict::OTHER_FILE:
            return "is not the download's own file";
        case Verdict::UNREACHABLE:
            return std::string("cannot be looked at (") + std::strerror(error) + ")";
        case Verdict::WRONG_LENGTH:
            return size < 0 ? "belongs to a download whose size is not known"
                            : "holds " + std::to_string(length) + " bytes where the download has " +
                                  std::to_string(size);
        case Verdict::CUT:
            return "has a hole at " + std::to_string(holeStart) + " (up to " + std::to_string(holeEnd) +
                   ") where the download wrote no zeros: another program cut it";
        case Verdict::MOVE_REFUSED:
            return std::string("is whole, but its move into place was refused (") + std::strerror(error) +
                   ")";
        case Verdict::REFUSED:
            return "is whole, but the state guard refused to finish the download";
    }
    return "";
}

std::optional<CLICompletionGate::Hole> CLICompletionGate::firstCut(
    const std::function<int64_t(int64_t)>& findHole, const std::function<int64_t(int64_t)>& findData,
    int64_t from, int64_t size, const ICLIWrittenZeros* zeros, std::vector<Hole>* own) {
    // Every hole of the content, each to its end (or the content's end when only a hole follows,
    // or the system cannot tell where it ends).
    for (int64_t at = std::max<int64_t>(from, 0); at < size;) {
        const int64_t hole = findHole(at);
        if (hole < 0 || hole >= size) {
            break;
        }
        const int64_t data = findData(hole);
        const int64_t end = data > hole && data < size ? data : size;
        if (zeros == nullptr || !zeros->wroteZerosOver(hole, end)) {
            return Hole{hole, end};
        }
        if (own != nullptr) {
            own->push_back(Hole{hole, end});
        }
        at = end;
    }
    return std::nullopt;
}

CLICompletionGate::Judgement CLICompletionGate::judge(CLIFileAttributes& record,
                                                      const ICLIWrittenZeros* zeros) {
    return _judge(record, zeros, nullptr);
}

CLICompletionGate::Judgement CLICompletionGate::_judge(CLIFileAttributes& record, const ICLIWrittenZeros* zeros,
                                                       int* kept) {
    QBScopedLock lock(record);
    Judgement judgement;
    if (record.getData().contains(QBFileAttributes::SIZE)) {
        judgement.size = record.calc64(QBFileAttributes::SIZE);
    }
    const CLIDataFile file(record);
    if (file.path().empty()) {
        judgement.verdict = Verdict::NOTHING;
        return judgement;
    }
    // One descriptor for every look: the file that is judged is the file that is pinned.
    GateDescriptor opened;
    bool own = false;
    const bool reached = CLIActAsOwner::inFolderOf(record, file.path(), [&](const PlatformDirHandle& folder) {
        opened.fd = folder.openRegularFile(folder.name(), O_RDONLY);
        if (opened.fd < 0) {
            return false;
        }
        PlatformFileId id;
        if (PlatformFileId::ofDescriptor(opened.fd, id) != 0) {
            return false;
        }
        own = file.isOwn(id, &folder.status());
        judgement.length = static_cast<int64_t>(id.status().st_size);
        return true;
    });
    if (!reached) {
        judgement.error = errno;
        judgement.verdict = opened.fd >= 0 ? Verdict::UNREACHABLE : verdictOfOpen(judgement.error);
        return judgement;
    }
    if (!own) {
        judgement.verdict = Verdict::OTHER_FILE;
        return judgement;
    }
    _lookThrough(record, opened.fd, zeros, judgement);
    if (kept != nullptr && judgement.whole()) {
        *kept = opened.fd;
        opened.fd = -1;
    }
    return judgement;
}

void CLICompletionGate::_lookThrough(const CLIFileAttributes& record, int fd, const ICLIWrittenZeros* zeros,
                                     Judgement& judgement) {
    if (judgement.size < 0 || judgement.length != judgement.size) {
        judgement.verdict = Verdict::WRONG_LENGTH;
        return;
    }
    // The prefix the download keeps in memory only is never written to its file.
    const int64_t from =
        std::clamp<int64_t>(record.calc64(QBFileAttributes::HTTP_ONLY_BYTES), 0, judgement.size);
    const std::optional<Hole> cut =
        firstCut([fd](int64_t at) { return seekFrom(fd, at, SEEK_HOLE); },
                 [fd](int64_t at) { return seekFrom(fd, at, SEEK_DATA); }, from, judgement.size, zeros,
                 &judgement.ownHoles);
    if (cut) {
        judgement.verdict = Verdict::CUT;
        judgement.holeStart = cut->start;
        judgement.holeEnd = cut->end;
        return;
    }
    judgement.verdict = Verdict::WHOLE;
}

CLICompletionGate::Judgement CLICompletionGate::complete(CLIFileAttributes& record,
                                                         const ICLIWrittenZeros* zeros,
                                                         const std::function<bool()>& move) {
    QBScopedLock lock(record);
    GateDescriptor looked;
    Judgement judgement = _judge(record, zeros, &looked.fd);
    if (!judgement.whole()) {
        return judgement;
    }
    if (move) {
        if (!move()) {
            judgement.error = errno;
            judgement.verdict = Verdict::MOVE_REFUSED;
            return judgement;
        }
        // Another program that may write the file can still cut it between the look and the
        // move: the moved file (a rename keeps it) is looked at again through the descriptor of
        // the look. One cut meanwhile is fetched again at the name it stands at now, in place:
        // nothing walks its folders again to take it back.
        struct stat status {};
        judgement.length = ::fstat(looked.fd, &status) == 0 ? static_cast<int64_t>(status.st_size) : -1;
        judgement.ownHoles.clear();
        _lookThrough(record, looked.fd, zeros, judgement);
        if (!judgement.whole()) {
            record.erase(QBFileAttributes::USE_DOT_PART);
            record.erase(QBFileAttributes::DOT_PART_EXT);
            return judgement;
        }
    }
    _keepOwnHoles(record, judgement);
    const Proof proof(record);
    if (!record.getStateGuard().complete(proof)) {
        judgement.verdict = Verdict::REFUSED;
    }
    return judgement;
}

void CLICompletionGate::pauseForItsFile(CLIFileAttributes& record, const Judgement& judgement) {
    QBScopedLock lock(record);
    const bool notFound = judgement.verdict == Verdict::NOTHING ||
                          (judgement.verdict == Verdict::MOVE_REFUSED && judgement.error == ENOENT);
    record.getStateGuard().transition(QBFileState::S_PAUSED);
    CLIErrorDiskError::set(
        notFound ? CLIErrorDiskError::SubError::NOT_FOUND : CLIErrorDiskError::SubError::PERMISSION_DENIED,
        record);
    record.setString(QBFileAttributes::PAUSE_REASON, PAUSED_FOR_ITS_FILE);
}

void CLICompletionGate::forgetBytes(CLIFileAttributes& record) {
    QBScopedLock lock(record);
    CLIEngineQueue::forgetDownloadedBytes(record);
    record.erase(QBFileAttributes::COMPLETE_MTIME);
    record.setBool(QBFileAttributes::RENEW_DATA_FILE, true);
}

void CLICompletionGate::_keepOwnHoles(CLIFileAttributes& record, const Judgement& judgement) {
    record.erase(QBFileAttributes::CUT_FOUND);
    if (judgement.ownHoles.empty()) {
        record.erase(QBFileAttributes::OWN_HOLES);
        return;
    }
    auto* holes = new QBJsonArray();
    const size_t kept = std::min(judgement.ownHoles.size(), MAX_OWN_HOLES);
    holes->reserve(kept);
    for (size_t i = 0; i < kept; ++i) {
        auto* hole = new QBJsonArray();
        hole->append(new QBJsonNumber(static_cast<double>(judgement.ownHoles[i].start)));
        hole->append(new QBJsonNumber(static_cast<double>(judgement.ownHoles[i].end)));
        holes->append(hole);
    }
    record.getData().replace(QBFileAttributes::OWN_HOLES.toString(), holes);
}

bool CLICompletionGate::isOwnHole(CLIFileAttributes& record, int64_t start, int64_t end) {
    QBScopedLock lock(record);
    if (!record.isInState(QBFileState::S_COMPLETE)) {
        return false;
    }
    const QBJsonObject* data = record.getData().getConstJsonObject();
    const QBJsonData* stored = data != nullptr ? data->get(QBFileAttributes::OWN_HOLES.toString()) : nullptr;
    const QBJsonArray* holes = stored != nullptr ? stored->asArray() : nullptr;
    if (holes == nullptr) {
        return false;
    }
    for (const QBJsonData* element : holes->getElements()) {
        const QBJsonArray* hole = element != nullptr ? element->asArray() : nullptr;
        if (hole == nullptr || hole->size() != 2 || hole->at(0)->asNumber() == nullptr ||
            hole->at(1)->asNumber() == nullptr) {
            continue;
        }
        // (Offsets below 2^53: exact as JSON numbers.)
        if (hole->at(0)->asNumber()->getValue() <= static_cast<double>(start) &&
            static_cast<double>(end) <= hole->at(1)->asNumber()->getValue()) {
            return true;
        }
    }
    return false;
}
