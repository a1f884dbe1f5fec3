// marrowgate_pac --memory-bytes=N --cpu-seconds=N --service-pid=N --user-id=N --group-id=N:
// answers proxy script questions read from standard input on standard output, one after another,
// until its input ends (MarrowgatePac.h says how it is confined first). Exit status 0 at the end
// of its input, 1 when confinement or a question's evaluation failed (answered INTERNAL), 2 for
// wrong options or bytes that are no question (answered INTERNAL).
#include <cstdio>
#include <string>

#include "MarrowgatePac.h"

namespace {

int answerInternal(const std::string& text, int status) {
    QBPacWire::Answer answer;
    answer.outcome = QBPacWire::Outcome::INTERNAL;
    answer.text = text;
    marrowgatepac::writeAnswer(answer);
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    marrowgatepac::Options options;
    std::string error;
    if (!marrowgatepac::parseOptions(argc, argv, options, error)) {
        std::fprintf(stderr,
                     "marrowgate_pac: %s\nusage: marrowgate_pac --memory-bytes=N --cpu-seconds=N --service-pid=N "
                     "--user-id=N --group-id=N\n",
                     error.c_str());
        return 2;
    }
    if (!marrowgatepac::confine(options, error)) {
        return answerInternal("confinement failed: " + error, 1);
    }
    for (;;) {
        QBPacWire::Question question;
        const marrowgatepac::Read read = marrowgatepac::readQuestion(question, error);
        if (read == marrowgatepac::Read::END) {
            return 0;
        }
        if (read == marrowgatepac::Read::FAILED) {
            return answerInternal(error, 2);
        }
        if (!marrowgatepac::boundQuestionCpu(question.cpuSeconds, error)) {
            return answerInternal(error, 1);
        }
        const QBPacWire::Answer answer = marrowgatepac::evaluate(question);
        if (!marrowgatepac::writeAnswer(answer) || answer.outcome == QBPacWire::Outcome::INTERNAL) {
            return 1;
        }
    }
}
