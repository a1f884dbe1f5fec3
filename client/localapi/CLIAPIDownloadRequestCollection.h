// Every URL set's registered URLs (CLIAPIDownloadRequest records) under their "urlsetid",
// saved in the state file under the label "downloadrequests" so that registrations survive a
// restart. The client creates it at start-up and lends it to the local API, which keeps its
// figures per owner within CLIAccountBounds (sweep).
//
// Locking: the map lock (recursive) is always taken before a record's lock. findOrCreateRequest
// and removeDownloadRequest hold it for their whole run, so that a concurrent holder of a record
// is noticed through its use count; the other operations lock inside the map's own lookups.
// Messages go to QB_JSON_DICTIONARY.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <string>

#include "CLIAccountKey.h"
#include "CLIAccountLoad.h"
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

    // What the sets of one owner hold.
    struct Held {
        size_t sets = 0;
        size_t entries = 0;
        int64_t bytes = 0;  // their weight (CLIAPIDownloadRequest::weight)
    };
    // Under whose the sets are (CLIAPIDownloadRequest::whose): their owner's account, the callers
    // without an account entry together, or no owner (sets an earlier version kept, or callers
    // whose account is not known registered).
    using Figures = std::unordered_map<CLIAccountKey, Held, CLIAccountKey::Hash>;

    // Forgets the sets that no call used for idleSeconds before now (seconds since 1970; a set
    // without a time of use, or with one that lies ahead after the clock was put back, counts as
    // used now), logging each, and counts what the others hold per owner.
    Figures sweep(int64_t now, int64_t idleSeconds);
    // The weights of the figures, per owner.
    static CLIAccountLoad::Weights weights(const Figures& figures);

    const QBJsonDictionary::KeyMap& getKeyMap() const override;
    // An imported request needs "urlsetid" and an object "urls" whose members are all objects.
    bool isValidItem(const std::string& key, QBJsonObject* value) override;
    // A new CLIAPIDownloadRequest around the value (taking ownership; null gives an empty one).
    Record createItem(QBJsonData* value) override;
};
