#include "CLICompletionGate.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <openssl/evp.h>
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
#include "QBHex.h"
#include "QBJson.h"

namespace {

using Verdict = CLICompletionGate::Verdict;

// Either form of "ownHoles" the gate writes stays within what the record's base covers.
static_assert(CLICompletionGate::MAX_OWN_HOLES * 2 * CLIAccountBounds::kOwnHoleNumberBytes <=
              CLIAccountBounds::kMaxOwnHolesBytes);
static_assert(static_cast<size_t>(CLICompletionGate::OWN_HOLE_SEGMENTS) * CLICompletionGate::OWN_HOLE_DIGEST_BYTES +
                  2 * CLIAccountBounds::kOwnHoleNumberBytes <=
              CLIAccountBounds::kMaxOwnHolesBytes);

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

// The length of the segments of a file of size bytes that own-hole digests are kept for.
int64_t ownHoleSegment(int64_t size) {
    constexpr int64_t kBlock = 4096;
    const int64_t each = (size + CLICompletionGate::OWN_HOLE_SEGMENTS - 1) / CLICompletionGate::OWN_HOLE_SEGMENTS;
    return std::max(CLICompletionGate::MIN_OWN_HOLE_SEGMENT, (each + kBlock - 1) / kBlock * kBlock);
}

int64_t ownHoleSegments(int64_t size, int64_t segment) {
    return size > 0 ? (size + segment - 1) / segment : 0;
}

// The digest of the holes in one segment of a finished file (each cut to the segment), told
// apart by the segment's number, the file's size and where its content in the file begins: the
// first 8 bytes of SHA-256, as 16 hex digits. (Far too long to find other holes that give the
// same digest.)
class OwnHoleSegmentDigest {
public:
    OwnHoleSegmentDigest(int64_t segment, int64_t size, int64_t from) : m_bytes("ownHoles") {
        _append(segment);
        _append(size);
        _append(from);
    }
    void add(int64_t start, int64_t end) {
        _append(start);
        _append(end);
    }
    std::string hex() const {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        if (EVP_Digest(m_bytes.data(), m_bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1 ||
            length < 8) {
            return std::string();
        }
        return QBToHex(digest, 8);
    }

private:
    void _append(int64_t value) {
        for (int shift = 0; shift < 64; shift += 8) {
            m_bytes.push_back(static_cast<char>((static_cast<uint64_t>(value) >> shift) & 0xff));
        }
    }
    std::string m_bytes;
};

// The digests of a finished file's holes, segment by segment, from its holes in order.
class OwnHoleMapBuilder {
public:
    OwnHoleMapBuilder(int64_t from, int64_t size)
        : m_from(from), m_size(size), m_segment(ownHoleSegment(size)) {}
    void add(const CLICompletionGate::Hole& hole) {
        for (int64_t at = hole.start / m_segment; at * m_segment < hole.end; ++at) {
            _closeUntil(at);
            if (!m_digest) {
                m_digest.emplace(at, m_size, m_from);
            }
            m_digest->add(std::max(hole.start, at * m_segment), std::min(hole.end, (at + 1) * m_segment));
        }
    }
    int64_t from() const { return m_from; }
    int64_t segment() const { return m_segment; }
    // Every segment's digest, in order.
    std::string finish() {
        _closeUntil(ownHoleSegments(m_size, m_segment));
        return m_digests;
    }

private:
    // Every segment before this one has its digest.
    void _closeUntil(int64_t segment) {
        for (; m_next < segment; ++m_next) {
            m_digests += m_digest ? m_digest->hex() : OwnHoleSegmentDigest(m_next, m_size, m_from).hex();
            m_digest.reset();
        }
    }
    const int64_t m_from;
    const int64_t m_size;
    const int64_t m_segment;
    int64_t m_next = 0;  // the first segment without its digest yet
    std::optional<OwnHoleSegmentDigest> m_digest;  // that segment's, once it has a hole
    std::string m_digests;
};

// "ownHoles" as the digests of the hole map of a file of that size whose content begins at from.
QBJsonArray* ownHoleMapEntry(int64_t from, int64_t size, const std::string& digests) {
    auto* map = new QBJsonObject();
    map->set("from", new QBJsonNumber(static_cast<double>(from)));
    map->set("segment", new QBJsonNumber(static_cast<double>(ownHoleSegment(size))));
    map->set("digests", new QBJsonString(digests));
    auto* holes = new QBJsonArray();
    holes->append(map);
    return holes;
}

// The digest of the holes that the file open at fd has now in the segment, as the builder makes
// it; covered: whether the part of [start, end) in the segment lies within one of those holes.
std::string walkOwnHoleSegment(int fd, int64_t segment, int64_t length, int64_t size, int64_t from,
                               int64_t start, int64_t end, bool& covered) {
    OwnHoleSegmentDigest digest(segment, size, from);
    const int64_t low = std::max(from, segment * length);
    const int64_t high = std::min(size, (segment + 1) * length);
    const int64_t partStart = std::max(start, low);
    const int64_t partEnd = std::min(end, high);
    covered = partStart >= partEnd;
    // Each hole to its end as the gate's look finds it (firstCut), cut to the segment.
    for (int64_t at = low; at < high;) {
        const int64_t hole = seekFrom(fd, at, SEEK_HOLE);
        if (hole < 0 || hole >= high) {
            break;
        }
        const int64_t data = seekFrom(fd, hole, SEEK_DATA);
        const int64_t holeEnd = std::min(data > hole && data < size ? data : size, high);
        digest.add(hole, holeEnd);
        covered = covered || (hole <= partStart && partEnd <= holeEnd);
        at = holeEnd;
    }
    return digest.hex();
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
    int64_t from, int64_t size, const ICLIWrittenZeros* zeros, const std::function<void(const Hole&)>& own) {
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
        if (own) {
            own(Hole{hole, end});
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
    // The holes over the download's zeros one by one while they are few, then their digests:
    // what the look keeps is bounded whatever their number.
    judgement.ownHoles.clear();
    judgement.ownHoleCount = 0;
    judgement.ownHoleMap.clear();
    std::optional<OwnHoleMapBuilder> map;
    const auto own = [&](const Hole& hole) {
        if (++judgement.ownHoleCount <= MAX_OWN_HOLES) {
            judgement.ownHoles.push_back(hole);
            return;
        }
        if (!map) {
            map.emplace(from, judgement.size);
            for (const Hole& kept : judgement.ownHoles) {
                map->add(kept);
            }
            judgement.ownHoles.clear();
            judgement.ownHoles.shrink_to_fit();
        }
        map->add(hole);
    };
    const std::optional<Hole> cut =
        firstCut([fd](int64_t at) { return seekFrom(fd, at, SEEK_HOLE); },
                 [fd](int64_t at) { return seekFrom(fd, at, SEEK_DATA); }, from, judgement.size, zeros, own);
    if (map) {
        judgement.ownHoleMap = map->finish();
    }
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
    if (!judgement.ownHoleMap.empty()) {
        // More than kept one by one: one entry with the digests of the hole map, segment by
        // segment ({"from": where the content in the file begins, "segment": each segment's
        // length, "digests": 16 hex digits each}). (An earlier version that reads the list skips
        // it, and takes every hole for a cut; one that needs its own segment length for the
        // file's size takes a map of fewer segments for a cut too.)
        const int64_t from =
            std::clamp<int64_t>(record.calc64(QBFileAttributes::HTTP_ONLY_BYTES), 0, judgement.size);
        record.getData().replace(QBFileAttributes::OWN_HOLES.toString(),
                                 ownHoleMapEntry(from, judgement.size, judgement.ownHoleMap));
        return;
    }
    if (judgement.ownHoles.empty()) {
        record.erase(QBFileAttributes::OWN_HOLES);
        return;
    }
    auto* holes = new QBJsonArray();
    const size_t kept = judgement.ownHoles.size();
    holes->reserve(kept);
    for (size_t i = 0; i < kept; ++i) {
        auto* hole = new QBJsonArray();
        hole->append(new QBJsonNumber(static_cast<double>(judgement.ownHoles[i].start)));
        hole->append(new QBJsonNumber(static_cast<double>(judgement.ownHoles[i].end)));
        holes->append(hole);
    }
    record.getData().replace(QBFileAttributes::OWN_HOLES.toString(), holes);
}

bool CLICompletionGate::isOwnHole(CLIFileAttributes& record, int64_t start, int64_t end, int fd) {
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
        const QBJsonObject* map = element != nullptr ? element->asObject() : nullptr;
        if (map != nullptr) {
            if (fd >= 0 && _inOwnHoleMap(*map, record.calc64(QBFileAttributes::SIZE), fd, start, end)) {
                return true;
            }
            continue;
        }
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

bool CLICompletionGate::compactOwnHoles(CLIFileAttributes& record) {
    QBScopedLock lock(record);
    const QBJsonObject* data = record.getData().getConstJsonObject();
    const QBJsonData* stored = data != nullptr ? data->get(QBFileAttributes::OWN_HOLES.toString()) : nullptr;
    const QBJsonArray* list = stored != nullptr ? stored->asArray() : nullptr;
    const int64_t size = record.calc64(QBFileAttributes::SIZE);
    if (list == nullptr || list->size() <= MAX_OWN_HOLES || size <= 0 ||
        !record.isInState(QBFileState::S_COMPLETE)) {
        return false;
    }
    const int64_t from = std::clamp<int64_t>(record.calc64(QBFileAttributes::HTTP_ONLY_BYTES), 0, size);
    OwnHoleMapBuilder map(from, size);
    int64_t last = from;
    for (const QBJsonData* element : list->getElements()) {
        const QBJsonArray* hole = element != nullptr ? element->asArray() : nullptr;
        if (hole == nullptr || hole->size() != 2 || hole->at(0)->asNumber() == nullptr ||
            hole->at(1)->asNumber() == nullptr) {
            return false;
        }
        const double start = hole->at(0)->asNumber()->getValue();
        const double end = hole->at(1)->asNumber()->getValue();
        // The holes completion found, in order within the content: anything else is left alone.
        if (!(start >= static_cast<double>(last) && start < end && end <= static_cast<double>(size))) {
            return false;
        }
        map.add(Hole{static_cast<int64_t>(start), static_cast<int64_t>(end)});
        last = static_cast<int64_t>(end);
    }
    const std::string digests = map.finish();
    if (digests.empty()) {
        return false;
    }
    record.getData().replace(QBFileAttributes::OWN_HOLES.toString(), ownHoleMapEntry(from, size, digests));
    return true;
}

bool CLICompletionGate::_inOwnHoleMap(const QBJsonObject& map, int64_t size, int fd, int64_t start, int64_t end) {
    const QBJsonData* fromMember = map.get("from");
    const QBJsonData* segmentMember = map.get("segment");
    const QBJsonData* digestsMember = map.get("digests");
    if (fromMember == nullptr || fromMember->asNumber() == nullptr || segmentMember == nullptr ||
        segmentMember->asNumber() == nullptr || digestsMember == nullptr || digestsMember->asString() == nullptr) {
        return false;
    }
    const auto from = static_cast<int64_t>(fromMember->asNumber()->getValue());
    const auto segment = static_cast<int64_t>(segmentMember->asNumber()->getValue());
    const std::string& digests = digestsMember->asString()->getValue();
    // Only a map made for this size (segments of whole file-system blocks, as many digests as
    // segments), and a hole within the content.
    constexpr int64_t kDigest = static_cast<int64_t>(OWN_HOLE_DIGEST_BYTES);
    if (segment < MIN_OWN_HOLE_SEGMENT || segment % 4096 != 0 || size <= 0 ||
        static_cast<int64_t>(digests.size()) != ownHoleSegments(size, segment) * kDigest || from < 0 ||
        start < from || start >= end || end > size) {
        return false;
    }
    struct stat status {};
    if (::fstat(fd, &status) != 0 || static_cast<int64_t>(status.st_size) != size) {
        return false;
    }
    // Each segment the hole touches holds the holes it held when the download finished, and the
    // hole lies within those.
    for (int64_t at = start / segment; at * segment < end; ++at) {
        bool covered = false;
        if (walkOwnHoleSegment(fd, at, segment, size, from, start, end, covered) !=
                digests.substr(static_cast<size_t>(at * kDigest), OWN_HOLE_DIGEST_BYTES) ||
            !covered) {
            return false;
        }
    }
    return true;
}
