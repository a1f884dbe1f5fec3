#include "QBFileAttributes.h"

#include <cstddef>

#include "QBComposeKey.h"
#include "QBFileState.h"
#include "QBJsonValues.h"
#include "QBLog.h"

namespace {

// The id as a file key writes it: its low 32 bits as a signed number.
int fileKeyCid(int64_t customerId) {
    return static_cast<int32_t>(customerId);
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

}  // namespace

// The map is built on first use, so it exists before the first key registers in it.
QBJsonDictionary::KeyMap& QBFileAttributes::_keyMap() {
    static KeyMap map;
    return map;
}

#define QB_RECORD_KEY(MEMBER, NAME, KIND, EXPORTED, PERSISTED)                                              \
    const QBJsonDictionary::KIND##Key QBFileAttributes::MEMBER(NAME, QBFileAttributes::_keyMap(), EXPORTED, \
                                                               PERSISTED);
#include "QBFileAttributesKeys.def"
#undef QB_RECORD_KEY

QBFileAttributes::QBFileAttributes(QBJsonData* value) : QBJsonDictionary(value) {}

const QBJsonDictionary::KeyMap& QBFileAttributes::keyMap() {
    return _keyMap();
}

const QBJsonDictionary::KeyMap& QBFileAttributes::getKeyMap() const {
    return _keyMap();
}

std::string QBFileAttributes::makeFileKey(int64_t customerId, const std::string& url) {
    return QBComposeKey(fileKeyCid(customerId), url);
}

std::string QBFileAttributes::fileKeySwapCid(const std::string& fileKey, int64_t customerId) {
    // Keys of ids whose low 32 bits are negative begin with "-".
    const size_t start = !fileKey.empty() && fileKey[0] == '-' ? 1 : 0;
    if (start >= fileKey.size() || !isDigit(fileKey[start])) {
        QBLOG(QB_JSON_DICTIONARY, WARN, "fileKey '", fileKey, "' does not begin with a number.");
        return fileKey;
    }
    size_t separator = start;
    while (separator < fileKey.size() && isDigit(fileKey[separator])) {
        ++separator;
    }
    if (separator == fileKey.size() || fileKey[separator] != ':') {
        QBLOG(QB_JSON_DICTIONARY, WARN, "fileKey '", fileKey,
              "' does not begin with a number followed by a ':'.");
        return fileKey;
    }
    // The same width as makeFileKey, so that the new key is the one the record itself reports.
    return QBComposeKey(fileKeyCid(customerId), fileKey.substr(separator + 1));
}

std::string QBFileAttributes::getKey() const {
    const int64_t customerId = calc64(CID);
    return makeFileKey(customerId, getString(URL));
}

QBJsonData* QBFileAttributes::exportValue(const std::string& name, QBJsonData* value) {
    if (name != STATUS.toString()) {
        return value;
    }
    delete value;
    return new QBJsonString(QBFileState::getInstance(getString(STATUS)).getExternalFileState());
}
