// What the service and the proxy script evaluator (the program "marrowgate_pac", QBPacEvaluator)
// say to each other over the evaluator's standard input and output, for as long as the evaluator
// lives: a question (the script, the destination it is asked about, and how much CPU time its
// evaluation may take), then its answer (what FindProxyForURL returned or why it returned
// nothing), then the next question, one at a time. An evaluator serves one script: its first
// question carries the script's text, the later ones name it by its digest alone (SHA-256 of the
// text, made by the service: QBPacEvaluator::digestOf), so that a question costs the same for a
// script of 1 MiB as for a short one.
//
// Each is a frame of its own. Every frame begins with its head "QBPAC", the version of the wire
// in decimal, "\n": that much every version of the wire keeps, so that each side tells at once a
// frame of a version it does not speak (a service library and an evaluator of different versions
// can meet after an update that replaced the library alone). In this version (VERSION) the head
// goes on with the length of the rest of the frame as 4 bytes in network order; the rest is, for
// a question, the CPU seconds (4 bytes), the script's digest (DIGEST_BYTES), one byte that says
// whether the script's text comes with it ('S') or not ('D': its text is empty) and three texts
// (script, URL, host); for an answer one byte for its outcome and two texts; each text as a 4-byte
// length and that many bytes. A frame whose length does not match its texts, or with a length or
// text past its bound, is no frame.
//
// The answer comes from a process that ran a script of whoever answers for the script's URL: the
// service reads it as outside input (readHead and decodeAnswer never trust a length, and bound
// every text).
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
    // The version of the wire that this side speaks (the tag of the first version, "QBPAC1\n",
    // is a head of version 1).
    static constexpr unsigned VERSION = 3;
    static_assert(VERSION < 10, "HEAD_BYTES counts one digit");

    // The longest script the service evaluates (bytes); a longer one counts as one that cannot
    // be fetched.
    static constexpr size_t MAX_SCRIPT_BYTES = 1u << 20;
    // The longest destination URL and host of a question.
    static constexpr size_t MAX_URL_BYTES = 8192;
    // The longest answer text and engine report the evaluator sends; it cuts longer ones.
    static constexpr size_t MAX_ANSWER_BYTES = 16384;
    static constexpr size_t MAX_MESSAGES_BYTES = 4096;
    // A script's digest: SHA-256.
    static constexpr size_t DIGEST_BYTES = 32;
    // The head of a frame of this version: "QBPAC3\n" and the length.
    static constexpr size_t HEAD_BYTES = 7 + 4;
    // The longest frames, for the reader's buffer.
    static constexpr size_t MAX_QUESTION_FRAME_BYTES =
        HEAD_BYTES + 4 + DIGEST_BYTES + 1 + 3 * 4 + MAX_SCRIPT_BYTES + 2 * MAX_URL_BYTES;
    static constexpr size_t MAX_ANSWER_FRAME_BYTES =
        HEAD_BYTES + 1 + 2 * 4 + MAX_ANSWER_BYTES + MAX_MESSAGES_BYTES;

    struct Question {
        std::string script;       // its text; empty when byDigest
        std::string url;          // the destination URL, FindProxyForURL's first argument
        std::string host;         // its host, the second
        uint32_t cpuSeconds = 1;  // the CPU time its evaluation may take (the evaluator's bound)
        std::string scriptDigest{};  // the script's, DIGEST_BYTES (an initializer: may be left out)
        bool byDigest = false;       // the script is named by its digest alone, its text not sent
    };

    enum class Outcome : uint8_t {
        ANSWERED = 'A',    // text holds what FindProxyForURL returned
        BAD_SCRIPT = 'B',  // the script did not compile, threw, or returned no string
        INTERNAL = 'I',    // the evaluator could not do its part (no engine, an unreadable question,
                           // a question of another wire version or of another script than the one it
                           // serves, a first question without the script's text, privileges it
                           // could not drop)
    };

    struct Answer {
        Outcome outcome = Outcome::INTERNAL;
        std::string text;
        std::string messages;  // what the script engine reported (errors, warnings)
    };

    // What the front of the bytes received so far holds.
    enum class Head {
        MORE,           // not enough to tell yet
        FRAME,          // a frame of this version, frameBytes long in all (maybe not all here yet)
        OTHER_VERSION,  // the head of a frame of another version (version says which)
        NOT_A_FRAME,    // anything else, or a frame longer than maxFrameBytes
    };
    static Head readHead(std::string_view bytes, size_t maxFrameBytes, unsigned& version, size_t& frameBytes);

    // The frames. encodeQuestion is false (out unchanged) when a text passes its bound, the CPU
    // seconds are 0, the digest is not DIGEST_BYTES long or a question by digest carries a text;
    // encodeAnswer cuts its texts to theirs.
    static bool encodeQuestion(const Question& question, std::string& out);
    static std::string encodeAnswer(const Answer& answer);

    // One whole frame of this version; false (out unchanged) when the bytes are no such frame.
    static bool decodeQuestion(std::string_view bytes, Question& out);
    static bool decodeAnswer(std::string_view bytes, Answer& out);

private:
    // Takes the head of this version off the front of bytes: false unless the length it gives is
    // exactly what follows it.
    static bool _takeHead(std::string_view& bytes);
    static void _putHead(std::string& frame);
    // Takes a length-prefixed text of at most limit bytes off the front of bytes.
    static bool _takeText(std::string_view& bytes, size_t limit, std::string& out);
    static bool _takeNumber(std::string_view& bytes, uint32_t& out);
    static void _putNumber(std::string& out, uint32_t number);
    static void _putText(std::string& out, std::string_view text);
};
