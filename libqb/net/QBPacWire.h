// What the service and the proxy script evaluator (the program "marrowgate_pac", QBPacEvaluator)
// say to each other over the evaluator's standard input and output: one question, the script and
// the destination it is asked about, and one answer, what FindProxyForURL returned or why it
// returned nothing. Each is a frame of its own, read whole: the tag "QBPAC1\n", then (the answer
// only) one byte for its outcome, then its texts, each as a 4-byte length in network order and
// that many bytes. A frame with anything after its last text, a length past its bound or another
// tag is no frame.
//
// The answer comes from a process that ran a script of whoever answers for the script's URL: the
// service reads it as outside input (decodeAnswer never trusts a length, and bounds every text).
//
// Static functions, any thread; no state, no log lines. This file is also compiled into the
// evaluator program, so it uses the standard library alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

class QBPacWire {
public:
    // The longest script the service evaluates (bytes); a longer one counts as one that cannot
    // be fetched.
    static constexpr size_t MAX_SCRIPT_BYTES = 1u << 20;
    // The longest destination URL and host of a question.
    static constexpr size_t MAX_URL_BYTES = 8192;
    // The longest answer text and engine report the evaluator sends; it cuts longer ones.
    static constexpr size_t MAX_ANSWER_BYTES = 16384;
    static constexpr size_t MAX_MESSAGES_BYTES = 4096;
    // The longest frames, for the reader's buffer.
    static constexpr size_t MAX_QUESTION_FRAME_BYTES = 7 + 3 * 4 + MAX_SCRIPT_BYTES + 2 * MAX_URL_BYTES;
    static constexpr size_t MAX_ANSWER_FRAME_BYTES = 7 + 1 + 2 * 4 + MAX_ANSWER_BYTES + MAX_MESSAGES_BYTES;

    struct Question {
        std::string script;
        std::string url;   // the destination URL, FindProxyForURL's first argument
        std::string host;  // its host, the second
    };

    enum class Outcome : uint8_t {
        ANSWERED = 'A',    // text holds what FindProxyForURL returned
        BAD_SCRIPT = 'B',  // the script did not compile, threw, or returned no string
        INTERNAL = 'I',    // the evaluator could not do its part (no engine, an unreadable question,
                           // privileges it could not drop)
    };

    struct Answer {
        Outcome outcome = Outcome::INTERNAL;
        std::string text;
        std::string messages;  // what the script engine reported (errors, warnings)
    };

    // The frames. encodeQuestion is false (out unchanged) when a text passes its bound;
    // encodeAnswer cuts its texts to theirs.
    static bool encodeQuestion(const Question& question, std::string& out);
    static std::string encodeAnswer(const Answer& answer);

    // One whole frame; false (out unchanged) when the bytes are no such frame.
    static bool decodeQuestion(std::string_view bytes, Question& out);
    static bool decodeAnswer(std::string_view bytes, Answer& out);

private:
    // Takes a length-prefixed text of at most limit bytes off the front of bytes.
    static bool _takeText(std::string_view& bytes, size_t limit, std::string& out);
    static void _putText(std::string& out, std::string_view text);
};
