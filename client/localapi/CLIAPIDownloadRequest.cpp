#include "CLIAPIDownloadRequest.h"

#include "QBGuards.h"
#include "QBJsonObject.h"

// The map is built on first use, so it exists before the first key registers in it.
QBJsonDictionary::KeyMap& CLIAPIDownloadRequest::_keyMap() {
    static KeyMap map;
    return map;
}

const QBJsonDictionary::StringKey CLIAPIDownloadRequest::URL_SET_ID("urlsetid", CLIAPIDownloadRequest::_keyMap(),
                                                                   true, true);
const QBJsonDictionary::ObjectKey CLIAPIDownloadRequest::URLS("urls", CLIAPIDownloadRequest::_keyMap(), true, true);

CLIAPIDownloadRequest::CLIAPIDownloadRequest(QBJsonData* value) : QBJsonDictionary(value) {}

const QBJsonDictionary::KeyMap& CLIAPIDownloadRequest::keyMap() {
    return _keyMap();
}

const QBJsonDictionary::KeyMap& CLIAPIDownloadRequest::getKeyMap() const {
    return _keyMap();
}

std::string CLIAPIDownloadRequest::getKey() const {
    return getString(URL_SET_ID);
}

void CLIAPIDownloadRequest::setUrlOptions(const std::string& url, QBJsonObject* options) {
    getData().replace(URLS.toString(), url, options);
}

std::unique_ptr<QBJsonObject> CLIAPIDownloadRequest::copyUrls() {
    QBScopedLock lock(*this);
    const QBJsonObject* record = getData().getConstJsonObject();
    const QBJsonData* urls = record != nullptr ? record->get(URLS.toString()) : nullptr;
    if (urls == nullptr || !urls->isObject()) {
        return nullptr;
    }
    return std::unique_ptr<QBJsonObject>(static_cast<QBJsonObject*>(urls->clone()));
}
