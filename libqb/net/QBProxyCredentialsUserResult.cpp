/*
 * Defines the key map and the three string keys through which the answer to a credentials prompt
 * is read and written as JSON.
 */
#include "QBProxyCredentialsUserResult.h"

// Must stay above the keys: statics of one source file are initialized in order, and each key's
// constructor is handed this map.
QBJsonDictionary::KeyMap QBProxyCredentialsUserResult::s_keys;
QBJsonDictionary::StringKey QBProxyCredentialsUserResult::STATUS_CODE("StatusCode",
                                                                      QBProxyCredentialsUserResult::s_keys,
                                                                      false, true);
QBJsonDictionary::StringKey QBProxyCredentialsUserResult::USERNAME("Username",
                                                                   QBProxyCredentialsUserResult::s_keys,
                                                                   false, true);
QBJsonDictionary::StringKey QBProxyCredentialsUserResult::PASSWORD("Password",
                                                                   QBProxyCredentialsUserResult::s_keys,
                                                                   false, true);
