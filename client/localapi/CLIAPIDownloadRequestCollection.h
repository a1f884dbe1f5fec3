// Every URL set's registered URLs (CLIAPIDownloadRequest records) under their "urlsetid",
// saved in the state file under the label "downloadrequests" so that registrations survive a
// restart. The client creates it at start-up and lends it to the local API.
//
// Locking: the map lock (recursive) is always taken before a record's lock. findOrCreateRequest
// and removeDownloadRequest hold it for their whole run, so that a concurrent holder of a record
// is noticed through its use count; the other operations lock inside the map's own lookups.
// Messages go to QB_JSON_DICTIONARY.
#pragma once

#include <memory>
#include <string>

#include "QBJsonDictionaryCollection.h"

class CLIAPIDownloadRequest;

class CLIAPIDownloadRequestCollection : public QBJsonDictionaryCollection {
public:
    using Request = std::shared_ptr<CLIAPIDownloadRequest>;

    // The label of the collection in the state file.
    static constexpr const char* PERSISTED_LABEL = "downloadrequests";

    // The request under the key; empty when there is none.
    Request findRequest(const std::string& key);
    // The request under the key, created (with that "urlsetid") when absent.
    Request findOrCreateRequest(const std::string& key);
    // A new request under the key; empty when the key is taken.
    Request createRequest(const std::string& key);
    // Drops the request unless someone besides the collection and the caller still holds it
    // (then false, and it stays). True, with the caller's pointer cleared, when it was removed or
    // when the collection no longer holds this very request under its key.
    bool removeDownloadRequest(Request& request);

    const QBJsonDictionary::KeyMap& getKeyMap() const override;
    // An imported request needs "urlsetid" and an object "urls" whose members are all objects.
    bool isValidItem(const std::string& key, QBJsonObject* value) override;
    // A new CLIAPIDownloadRequest around the value (taking ownership; null gives an empty one).
    Record createItem(QBJsonData* value) override;
};
