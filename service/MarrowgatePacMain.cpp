// marrowgate_pac --memory-bytes=N --cpu-seconds=N --service-pid=N --user-id=N --group-id=N:
// evaluates one proxy script question read from standard input and writes the answer to standard
// output (MarrowgatePac.h says how it is confined first). Exit status 0 after an answer, 1 when confinement failed (answered INTERNAL),
// 2 for wrong options or a question it could not read.
#include <cstdio>
#include <string>

#include "MarrowgatePac.h"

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
        QBPacWire::Answer answer;
        answer.outcome = QBPacWire::Outcome::INTERNAL;
        answer.text = "confinement failed: " + error;
        marrowgatepac::writeAnswer(answer);
        return 1;
    }
    QBPacWire::Question question;
    if (!marrowgatepac::readQuestion(question)) {
        QBPacWire::Answer answer;
        answer.outcome = QBPacWire::Outcome::INTERNAL;
        answer.text = "no question read";
        marrowgatepac::writeAnswer(answer);
        return 2;
    }
    return marrowgatepac::writeAnswer(marrowgatepac::evaluate(question)) ? 0 : 1;
}
