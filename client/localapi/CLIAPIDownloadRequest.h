// The URLs that a web page registered under one URL set, with the download options of each, kept
// until the set's save-as dialogue opens. Stored in CLIAPIDownloadRequestCollection under its
// "urlsetid" (the set id as the caller wrote it) and saved with the persisted state.
//
// "urls" holds one member per registered URL (member name = the URL) whose value is the options
// object that CLIAPIRequest::apiRequestToDownloadRequest builds; registering a URL again replaces
// its options.
//
// Held by shared pointer; every read and write takes the record's own (recursive) lock. Used by
// the thread "CLILocalhostManager" and read by the state-file writer.
#pragma once

#include <memory>
#include <string>

#include "QBJsonDictionary.h"

class QBJsonObject;

class CLIAPIDownloadRequest : public QBJsonDictionary {
public:
    static const StringKey URL_SET_ID;  // "urlsetid"
    static const ObjectKey URLS;        // "urls"

    // Takes ownership of the value; null gives an empty record.
    explicit CLIAPIDownloadRequest(QBJsonData* value = nullptr);
    CLIAPIDownloadRequest(const CLIAPIDownloadRequest&) = delete;
    CLIAPIDownloadRequest& operator=(const CLIAPIDownloadRequest&) = delete;

    static const KeyMap& keyMap();

    // The value of "urlsetid".
    std::string getKey() const override;
    const KeyMap& getKeyMap() const override;

    // Stores the options (taking ownership) as the member of "urls" named by the URL, replacing
    // an earlier registration of the same URL.
    void setUrlOptions(const std::string& url, QBJsonObject* options);
    // A copy of "urls"; null when the record holds none.
    std::unique_ptr<QBJsonObject> copyUrls();

private:
    static KeyMap& _keyMap();
};
