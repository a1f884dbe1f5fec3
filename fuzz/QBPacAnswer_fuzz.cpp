// What comes back from a proxy script: the evaluator program's answer frame (QBPacWire, read
// from a process that ran a stranger's script, first by its head as the bytes come, then whole),
// the FindProxyForURL answer it carries ("PROXY a:1; SOCKS b:2; DIRECT") and the connection entry
// made of it. The same bytes also go through the question frame's reader, which the evaluator
// program uses (a question with the script's text, or one that names it by its digest alone),
// and, as the head of an HTTP response, through the reading of how long the script it brought may
// be kept.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "QBData.h"
#include "QBFuzzSupport.h"
#include "QBPac.h"
#include "QBPacKeepTime.h"
#include "QBPacWire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    QBFuzz::setUp();
    const std::string bytes = QBFuzz::text(data, size);

    // The head, as each prefix of the bytes would show it.
    for (size_t end = 0; end <= bytes.size() && end <= QBPacWire::HEAD_BYTES + 1; ++end) {
        unsigned version = 0;
        size_t frameBytes = 0;
        const QBPacWire::Head head = QBPacWire::readHead(
            std::string_view(bytes).substr(0, end), QBPacWire::MAX_ANSWER_FRAME_BYTES, version, frameBytes);
        QBFuzz::check(head != QBPacWire::Head::OTHER_VERSION || version != QBPacWire::VERSION,
                      "this version taken for another", bytes);
        QBFuzz::check(head != QBPacWire::Head::FRAME || (frameBytes >= QBPacWire::HEAD_BYTES &&
                                                         frameBytes <= QBPacWire::MAX_ANSWER_FRAME_BYTES),
                      "frame length past its bounds", bytes);
    }

    QBPacWire::Answer answer;
    if (QBPacWire::decodeAnswer(bytes, answer)) {
        QBFuzz::check(answer.text.size() <= QBPacWire::MAX_ANSWER_BYTES, "answer text past its bound", bytes);
        QBFuzz::check(answer.messages.size() <= QBPacWire::MAX_MESSAGES_BYTES, "messages past their bound", bytes);
        QBFuzz::check(QBPacWire::encodeAnswer(answer) == bytes, "answer frame does not read back", bytes);
        unsigned version = 0;
        size_t frameBytes = 0;
        QBFuzz::check(QBPacWire::readHead(bytes, QBPacWire::MAX_ANSWER_FRAME_BYTES, version, frameBytes) ==
                              QBPacWire::Head::FRAME &&
                          frameBytes == bytes.size(),
                      "a whole answer whose head says otherwise", bytes);
        for (size_t end = 0; end < QBPacWire::HEAD_BYTES; ++end) {
            QBFuzz::check(
                QBPacWire::readHead(std::string_view(bytes).substr(0, end), QBPacWire::MAX_ANSWER_FRAME_BYTES,
                                    version, frameBytes) == QBPacWire::Head::MORE,
                "the start of an answer taken for more than a start", bytes);
        }
    } else {
        QBFuzz::check(answer.text.empty() && answer.messages.empty(), "output changed on failure", bytes);
    }

    QBPacWire::Question question;
    if (QBPacWire::decodeQuestion(bytes, question)) {
        QBFuzz::check(question.script.size() <= QBPacWire::MAX_SCRIPT_BYTES &&
                          question.url.size() <= QBPacWire::MAX_URL_BYTES &&
                          question.host.size() <= QBPacWire::MAX_URL_BYTES,
                      "question text past its bound", bytes);
        QBFuzz::check(question.scriptDigest.size() == QBPacWire::DIGEST_BYTES, "digest of another length",
                      bytes);
        QBFuzz::check(!question.byDigest || question.script.empty(), "a question by digest with a text",
                      bytes);
        std::string again;
        QBFuzz::check(QBPacWire::encodeQuestion(question, again) && again == bytes,
                      "question frame does not read back", bytes);
    } else {
        QBFuzz::check(question.script.empty() && question.scriptDigest.empty() && !question.byDigest,
                      "question changed on failure", bytes);
    }

    // The bytes as a script response's head: a keep time within its bounds.
    QBData head;
    if (head.deserialize(bytes + "\r\n\r\n", true) > 0) {
        const int64_t keep = QBPacKeepTime::seconds(head, 1700000000);
        QBFuzz::check(keep >= 0 && keep <= QBPacKeepTime::MAX_SECONDS, "keep time past its bounds", bytes);
    }

    // The answer text as the script would have given it (the frame's when there is one).
    const std::string text = answer.text.empty() ? bytes : answer.text;
    std::string proxyText = "unchanged";
    bool direct = true;
    const bool usable = QBNetPacAnswerToProxyText(text, proxyText, direct);
    QBFuzz::check(usable || proxyText.empty(), "proxy text on failure", text);
    QBFuzz::check(!direct || proxyText.empty(), "direct with a proxy before it", text);
    if (usable && !direct) {
        const std::string entry = QBNetPacShapeProxy(proxyText);
        QBFuzz::check(entry.find_first_of(" ;") == std::string::npos, "entry holds a separator", entry);
    }
    return 0;
}
