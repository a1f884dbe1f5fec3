// What the journal saves and loads: records and record collections.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "QBJsonData.h"

class QBJsonDigest;
class QBJsonObject;

class QBPersistable {
public:
    // What a persistable remembers, for one journal, about the export that the journal wrote last
    // (the journal keeps no copy of it, only its digest), so that it can later tell what changed
    // since. Owned by the journal (one per label), made and read only by the persistable that
    // exported.
    class Tracking {
    public:
        virtual ~Tracking() = default;
    };

    // The members of the saved form that changed since the tracked export: the new value of each
    // member that may have changed (possibly equal to what was written) and the names of removed
    // members (possibly never written).
    struct Changes {
        std::vector<std::pair<std::string, std::unique_ptr<QBJsonData>>> changed;
        std::vector<std::string> removed;
    };

    QBPersistable() = default;
    QBPersistable(const QBPersistable&) = delete;
    QBPersistable& operator=(const QBPersistable&) = delete;
    virtual ~QBPersistable() = default;

    // Replaces the whole content by the value; takes ownership of it.
    virtual void loadJson(QBJsonObject* value) = 0;
    // Called after a load from the journal.
    virtual void postProcessImport() {}
    // Empties the content.
    virtual void clear() = 0;
    // A new deep copy of the whole content, owned by the caller; null when there is none.
    virtual QBJsonObject* getJsonRepresentation() = 0;
    // A new deep copy of what is to be saved, owned by the caller; null when there is none.
    virtual QBJsonObject* getPersistedJsonRepresentation() = 0;

    // Change tracking for the journal, which keeps of what it wrote of each persistable only a
    // digest (QBJsonDigest: each member's name and a hash of its value), never a copy.
    //
    // getPersistedJsonRepresentation, for a journal that writes the result and keeps its digest;
    // tracking becomes what exportPersistedChanges needs to tell the changes since, or empty when
    // the persistable cannot tell them. The base empties tracking.
    virtual QBJsonObject* exportPersisted(std::unique_ptr<Tracking>& tracking);
    // Receives one member of what is to be saved: its name and its value (never null), handed over.
    using MemberSink = std::function<void(const std::string& name, std::unique_ptr<QBJsonData> value)>;
    // For a full save: the members of what exportPersisted would return, handed to the sink one
    // by one instead of built into one copy, so that a large state is not held twice while it is
    // written; tracking as exportPersisted sets it. False when the persistable cannot (the base,
    // at once); it may find that out after some members, which the journal then drops before it
    // takes exportPersisted instead.
    virtual bool exportPersistedMembers(std::unique_ptr<Tracking>& tracking, const MemberSink& sink);
    // The changes since what the journal wrote: what exportPersisted returned with this tracking,
    // brought up to date with the changes returned since. Applied to that (each changed member
    // set, each removed member erased), they give getPersistedJsonRepresentation as of this call,
    // and the tracking then describes it. saved is the digest the journal keeps of what it wrote
    // (its members' names are those written); the journal compares each member told with it, so
    // one whose value is the same is not written again. False, with nothing changed, when the
    // changes cannot be told now; the journal then exports the whole state and compares it with
    // the digest. The base returns false.
    virtual bool exportPersistedChanges(Tracking& tracking, const QBJsonDigest& saved, Changes& changes);

    // The run-time class name of the object, readable ("QBGlobalData"), for log lines.
    std::string getClassName() const;
};
