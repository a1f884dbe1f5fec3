// Test helpers for the challenge a call may answer with ("Challenge:" and a 44-character token),
// which the caller answers by writing the token as the whole content of the file at its path.
#pragma once

#include <cstring>
#include <string>

namespace qbtest {

constexpr const char* kChallengePrefix = "Challenge:";

// Whether a call's answer (a member such as downloadFile's) is a challenge.
inline bool isChallenge(const std::string& answer) {
    return answer.rfind(kChallengePrefix, 0) == 0 && answer.size() == std::strlen(kChallengePrefix) + 44;
}

// The token of a challenge (what follows "Challenge:").
inline std::string tokenOf(const std::string& challenge) {
    return challenge.substr(std::strlen(kChallengePrefix));
}

}  // namespace qbtest
