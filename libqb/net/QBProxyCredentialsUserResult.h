// The user's answer to a proxy-credentials prompt, as the user-interface program sends it:
// a status ("Ok", "Error" or "Canceled"), a username and a password. Not exported; persisted.
#pragma once

#include <string>

#include "QBJsonDictionary.h"

class QBProxyCredentialsUserResult : public QBJsonDictionary {
public:
    explicit QBProxyCredentialsUserResult(QBJsonData* value = nullptr) : QBJsonDictionary(value) {}

    static KeyMap s_keys;
    static StringKey STATUS_CODE;
    static StringKey USERNAME;
    static StringKey PASSWORD;

    std::string getKey() const override { return "QBProxyCredentialsUserResult"; }
    const KeyMap& getKeyMap() const override { return s_keys; }
};
