// The URLs that a web page registered under one URL set, with the download options of each, kept
// until the set's save-as dialogue opens. Stored in CLIAPIDownloadRequestCollection under its
// "urlsetid" (the set id as the caller wrote it) and saved with the persisted state.
//
// "urls" holds one member per registered URL (member name = the URL) whose value is the options
// object that CLIAPIRequest::apiRequestToDownloadRequest builds; registering a URL again replaces
// its options.
//
// "owneruid" is the account whose call registered its first URL (absent in a set an earlier version
// kept, or one a caller whose account is not known registered: nobody's), and "lastused" when a call
// last registered a URL in it (seconds since 1970): a set no call used for UrlSetIdleSeconds is
// forgotten. What it weighs (its weight()) counts against the bounds of CLIAccountBounds for whose
// it is (whose(): a user id without an account entry with all such callers).
//
// Held by shared pointer; every read and write takes the record's own (recursive) lock. Used by
// the thread "CLILocalhostManager" and read by the state-file writer.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "CLIAccountKey.h"
#include "QBJsonDictionary.h"

class QBJsonObject;

class CLIAPIDownloadRequest : public QBJsonDictionary {
public:
    static const StringKey URL_SET_ID;  // "urlsetid"
    static const ObjectKey URLS;        // "urls"
    static const NumberKey OWNER_UID;   // "owneruid"
    static const NumberKey LAST_USED;   // "lastused"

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

    // The account that registered its first URL; none for a set of an earlier version's (or of a
    // caller whose account is not known).
    std::optional<uid_t> owner();
    // Whose it is for the bounds: CLIAccountKey::ofUrlSetOwner(owner()).
    CLIAccountKey whose();
    // How many URLs it holds, and what it is taken to cost in memory (CLIAccountBounds).
    size_t entryCount();
    int64_t weight();
    // What a set under the id weighs without its URLs.
    static int64_t baseWeight(const std::string& urlSetId);
    // Whether it holds the URL.
    bool holds(const std::string& url);

private:
    static KeyMap& _keyMap();
};
