/*
 * Turns questions and answers into byte frames and back. An encoder writes the head with a length
 * of 0, appends the fields and then sets the real length. A decoder has readHead check the head by
 * way of _takeHead, cuts the fields off the front of a view in the order they were written, and
 * accepts the frame only if nothing is left over. readHead also serves a reader whose frame is
 * still arriving.
 */
#include "QBPacWire.h"

#include <utility>

namespace {

constexpr std::string_view kTagStart = "QBPAC";
// The most digits a version may have ("QBPAC9999\n").
constexpr size_t kMaxVersionDigits = 4;
// Whether a question's script text comes with it or the question names it by its digest alone.
constexpr char kScriptSent = 'S';
constexpr char kScriptByDigest = 'D';

}  // namespace

// May be called again on the same bytes as more arrive. version is set only for OTHER_VERSION and
// FRAME, frameBytes only for FRAME.
QBPacWire::Head QBPacWire::readHead(std::string_view bytes, size_t maxFrameBytes, unsigned& version,
                                    size_t& frameBytes) {
    // Compares only as much of the tag as has come: "QBP" goes on to MORE, while "QX" is refused
    // at its second byte.
    const size_t known = bytes.size() < kTagStart.size() ? bytes.size() : kTagStart.size();
    if (bytes.substr(0, known) != kTagStart.substr(0, known)) {
        return Head::NOT_A_FRAME;
    }
    if (bytes.size() <= kTagStart.size()) {
        return Head::MORE;
    }
    unsigned number = 0;
    size_t at = kTagStart.size();
    for (; at < bytes.size() && bytes[at] != '\n'; ++at) {
        const char c = bytes[at];
        const size_t digits = at - kTagStart.size();
        // Refuses a leading zero and a fifth digit, so number stays at 9999 or less and a stream
        // of digits without "\n" cannot hold the reader at MORE. "QBPAC12345" ends here at the
        // '5'.
        if (c < '0' || c > '9' || (digits == 0 && c == '0') || digits == kMaxVersionDigits) {
            return Head::NOT_A_FRAME;
        }
        number = number * 10 + static_cast<unsigned>(c - '0');
    }
    if (at == bytes.size()) {
        return Head::MORE;
    }
    if (at == kTagStart.size()) {
        return Head::NOT_A_FRAME;  // no digits
    }
    // Told before the length is read, since only the tag and the version are common to every
    // version.
    if (number != VERSION) {
        version = number;
        return Head::OTHER_VERSION;
    }
    std::string_view rest = bytes.substr(at + 1);
    uint32_t length = 0;
    if (!_takeNumber(rest, length)) {
        return Head::MORE;
    }
    // The first test keeps the sum from wrapping where size_t has 32 bits. With maxFrameBytes 100,
    // a length of 89 passes (11 + 89 = 100) and 90 does not.
    if (length > maxFrameBytes || HEAD_BYTES + length > maxFrameBytes) {
        return Head::NOT_A_FRAME;
    }
    version = number;
    frameBytes = HEAD_BYTES + length;
    return Head::FRAME;
}

bool QBPacWire::_takeHead(std::string_view& bytes) {
    unsigned version = 0;
    size_t frameBytes = 0;
    // With bytes.size() as the bound, a frame that is cut short is refused by readHead; the second
    // test refuses bytes after its end, such as 30 bytes whose head gives a length of 15 (26 in
    // all).
    if (readHead(bytes, bytes.size(), version, frameBytes) != Head::FRAME || frameBytes != bytes.size()) {
        return false;
    }
    bytes.remove_prefix(HEAD_BYTES);
    return true;
}

void QBPacWire::_putHead(std::string& frame) {
    frame = std::string(kTagStart) + std::to_string(VERSION) + "\n";
    _putNumber(frame, 0);  // the length, set once the frame is whole
}

bool QBPacWire::_takeNumber(std::string_view& bytes, uint32_t& out) {
    if (bytes.size() < 4) {
        return false;
    }
    // Goes through unsigned char because a plain char may be signed: 0x80 would widen to
    // 0xffffff80 and spoil the higher bytes.
    const auto byteAt = [&bytes](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])); };
    out = byteAt(0) << 24 | byteAt(1) << 16 | byteAt(2) << 8 | byteAt(3);
    bytes.remove_prefix(4);
    return true;
}

void QBPacWire::_putNumber(std::string& out, uint32_t number) {
    out.push_back(static_cast<char>(number >> 24 & 0xff));
    out.push_back(static_cast<char>(number >> 16 & 0xff));
    out.push_back(static_cast<char>(number >> 8 & 0xff));
    out.push_back(static_cast<char>(number & 0xff));
}

bool QBPacWire::_takeText(std::string_view& bytes, size_t limit, std::string& out) {
    uint32_t length = 0;
    // On failure the length may already be gone from bytes, so a caller has to give up the whole
    // frame.
    if (!_takeNumber(bytes, length) || length > limit || length > bytes.size()) {
        return false;
    }
    out.assign(bytes.substr(0, length));
    bytes.remove_prefix(length);
    return true;
}

void QBPacWire::_putText(std::string& out, std::string_view text) {
    _putNumber(out, static_cast<uint32_t>(text.size()));
    out.append(text);
}

namespace {

// Writes the length of what follows the head into the head.
void setFrameLength(std::string& frame) {
    // For a frame of 26 bytes the length is 15, written as 0, 0, 0, 15 at indexes 7 to 10.
    const auto length = static_cast<uint32_t>(frame.size() - QBPacWire::HEAD_BYTES);
    for (int i = 0; i < 4; ++i) {
        frame[QBPacWire::HEAD_BYTES - 4 + static_cast<size_t>(i)] =
            static_cast<char>(length >> (24 - 8 * i) & 0xff);
    }
}

}  // namespace

bool QBPacWire::encodeQuestion(const Question& question, std::string& out) {
    if (question.script.size() > MAX_SCRIPT_BYTES || question.url.size() > MAX_URL_BYTES ||
        question.host.size() > MAX_URL_BYTES || question.cpuSeconds == 0 ||
        question.scriptDigest.size() != DIGEST_BYTES || (question.byDigest && !question.script.empty())) {
        return false;
    }
    std::string frame;
    // The 17 is 4 bytes of CPU seconds, 1 byte for how the script is sent and three text lengths
    // of 4 bytes.
    frame.reserve(HEAD_BYTES + 17 + DIGEST_BYTES + question.script.size() + question.url.size() +
                  question.host.size());
    _putHead(frame);
    _putNumber(frame, question.cpuSeconds);
    frame.append(question.scriptDigest);
    frame.push_back(question.byDigest ? kScriptByDigest : kScriptSent);
    _putText(frame, question.script);
    _putText(frame, question.url);
    _putText(frame, question.host);
    setFrameLength(frame);
    out.swap(frame);
    return true;
}

std::string QBPacWire::encodeAnswer(const Answer& answer) {
    std::string frame;
    _putHead(frame);
    frame.push_back(static_cast<char>(answer.outcome));
    // Cut by bytes to the bounds that decodeAnswer enforces; a longer text would make it refuse
    // the whole answer.
    _putText(frame, std::string_view(answer.text).substr(0, MAX_ANSWER_BYTES));
    _putText(frame, std::string_view(answer.messages).substr(0, MAX_MESSAGES_BYTES));
    setFrameLength(frame);
    return frame;
}

bool QBPacWire::decodeQuestion(std::string_view bytes, Question& out) {
    Question question;
    // The order matters: each step takes its bytes off the front, and the last test makes sure
    // that the digest and the byte after it can be read below.
    if (bytes.size() > MAX_QUESTION_FRAME_BYTES || !_takeHead(bytes) ||
        !_takeNumber(bytes, question.cpuSeconds) || question.cpuSeconds == 0 ||
        bytes.size() < DIGEST_BYTES + 1) {
        return false;
    }
    question.scriptDigest.assign(bytes.substr(0, DIGEST_BYTES));
    const char sent = bytes[DIGEST_BYTES];
    bytes.remove_prefix(DIGEST_BYTES + 1);
    question.byDigest = sent == kScriptByDigest;
    // A byte that is neither 'S' nor 'D' leaves byDigest false and is refused here. For 'D' the
    // limit of 0 refuses a script text that comes along anyway.
    if ((sent != kScriptSent && sent != kScriptByDigest) ||
        !_takeText(bytes, question.byDigest ? 0 : MAX_SCRIPT_BYTES, question.script) ||
        !_takeText(bytes, MAX_URL_BYTES, question.url) || !_takeText(bytes, MAX_URL_BYTES, question.host) ||
        !bytes.empty()) {
        return false;
    }
    out = std::move(question);
    return true;
}

bool QBPacWire::decodeAnswer(std::string_view bytes, Answer& out) {
    if (bytes.size() > MAX_ANSWER_FRAME_BYTES || !_takeHead(bytes) || bytes.empty()) {
        return false;
    }
    Answer answer;
    // Outcome has a fixed underlying type, so any byte may be cast to it; one that names no
    // outcome ends in the default case.
    switch (static_cast<Outcome>(bytes[0])) {
        case Outcome::ANSWERED:
        case Outcome::BAD_SCRIPT:
        case Outcome::INTERNAL:
            answer.outcome = static_cast<Outcome>(bytes[0]);
            break;
        default:
            return false;
    }
    bytes.remove_prefix(1);
    if (!_takeText(bytes, MAX_ANSWER_BYTES, answer.text) || !_takeText(bytes, MAX_MESSAGES_BYTES, answer.messages) ||
        !bytes.empty()) {
        return false;
    }
    out = std::move(answer);
    return true;
}
