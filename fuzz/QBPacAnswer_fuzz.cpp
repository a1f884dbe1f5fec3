// What comes back from a proxy script: the evaluator program's answer frame (QBPacWire, read
// from a process that ran a stranger's script), the FindProxyForURL answer it carries
// ("PROXY a:1; SOCKS b:2; DIRECT") and the connection entry made of it. The same bytes also go
// through the question frame's reader, which the evaluator program uses.
#include <cstddef>
#include <cstdint>
#include <string>

#include "QBFuzzSupport.h"
#include "QBPac.h"
#include "QBPacWire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    QBFuzz::setUp();
    const std::string bytes = QBFuzz::text(data, size);

    QBPacWire::Answer answer;
    if (QBPacWire::decodeAnswer(bytes, answer)) {
        QBFuzz::check(answer.text.size() <= QBPacWire::MAX_ANSWER_BYTES, "answer text past its bound", bytes);
        QBFuzz::check(answer.messages.size() <= QBPacWire::MAX_MESSAGES_BYTES, "messages past their bound", bytes);
        QBFuzz::check(QBPacWire::encodeAnswer(answer) == bytes, "answer frame does not read back", bytes);
    } else {
        QBFuzz::check(answer.text.empty() && answer.messages.empty(), "output changed on failure", bytes);
    }

    QBPacWire::Question question;
    if (QBPacWire::decodeQuestion(bytes, question)) {
        std::string again;
        QBFuzz::check(QBPacWire::encodeQuestion(question, again) && again == bytes,
                      "question frame does not read back", bytes);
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
