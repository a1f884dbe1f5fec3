#include "QBPacWire.h"

#include <utility>

namespace {

constexpr std::string_view kTag = "QBPAC1\n";

bool takeTag(std::string_view& bytes) {
    if (bytes.substr(0, kTag.size()) != kTag) {
        return false;
    }
    bytes.remove_prefix(kTag.size());
    return true;
}

}  // namespace

bool QBPacWire::_takeText(std::string_view& bytes, size_t limit, std::string& out) {
    if (bytes.size() < 4) {
        return false;
    }
    const auto byteAt = [&bytes](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])); };
    const uint32_t length = byteAt(0) << 24 | byteAt(1) << 16 | byteAt(2) << 8 | byteAt(3);
    bytes.remove_prefix(4);
    if (length > limit || length > bytes.size()) {
        return false;
    }
    out.assign(bytes.substr(0, length));
    bytes.remove_prefix(length);
    return true;
}

void QBPacWire::_putText(std::string& out, std::string_view text) {
    const auto length = static_cast<uint32_t>(text.size());
    out.push_back(static_cast<char>(length >> 24 & 0xff));
    out.push_back(static_cast<char>(length >> 16 & 0xff));
    out.push_back(static_cast<char>(length >> 8 & 0xff));
    out.push_back(static_cast<char>(length & 0xff));
    out.append(text);
}

bool QBPacWire::encodeQuestion(const Question& question, std::string& out) {
    if (question.script.size() > MAX_SCRIPT_BYTES || question.url.size() > MAX_URL_BYTES ||
        question.host.size() > MAX_URL_BYTES) {
        return false;
    }
    std::string frame(kTag);
    frame.reserve(kTag.size() + 12 + question.script.size() + question.url.size() + question.host.size());
    _putText(frame, question.script);
    _putText(frame, question.url);
    _putText(frame, question.host);
    out.swap(frame);
    return true;
}

std::string QBPacWire::encodeAnswer(const Answer& answer) {
    std::string frame(kTag);
    frame.push_back(static_cast<char>(answer.outcome));
    _putText(frame, std::string_view(answer.text).substr(0, MAX_ANSWER_BYTES));
    _putText(frame, std::string_view(answer.messages).substr(0, MAX_MESSAGES_BYTES));
    return frame;
}

bool QBPacWire::decodeQuestion(std::string_view bytes, Question& out) {
    Question question;
    if (!takeTag(bytes) || !_takeText(bytes, MAX_SCRIPT_BYTES, question.script) ||
        !_takeText(bytes, MAX_URL_BYTES, question.url) || !_takeText(bytes, MAX_URL_BYTES, question.host) ||
        !bytes.empty()) {
        return false;
    }
    out = std::move(question);
    return true;
}

bool QBPacWire::decodeAnswer(std::string_view bytes, Answer& out) {
    if (!takeTag(bytes) || bytes.empty()) {
        return false;
    }
    Answer answer;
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
