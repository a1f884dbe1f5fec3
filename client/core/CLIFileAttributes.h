// The client's record of one download or share: the runtime library's file record (its typed
// keys, its file key, its export and persistence) plus what the client needs to act on it: the
// client-wide data (the cache folder, the local API port), the command queues, the record's own
// state guard through which every state change goes, and the counters put aside while a
// finished file is streamed again (never persisted, so a restart forgets them).
//
// Records are shared by pointer: the collection holds one, every user another while it works on
// the record. Locking: single reads and writes lock the record by themselves; compound changes
// hold the record's recursive lock (lock/unlock). prepareForRestreaming and
// restoreRestreamingState take the saved-state lock first, then the record's. Any thread may
// use a record. Messages go to QB_JSON_DICTIONARY.
#pragma once

#include <memory>
#include <string>

#include "QBFileAttributes.h"
#include "QBJsonLockingData.h"

class CLIAccountLoad;
class CLIFileCollection;
class CLIFileStateGuard;
class CLIGlobalData;
class CLISharedData;
class QBFileState;

class CLIFileAttributes : public QBFileAttributes {
public:
    // The Set-Cookie attribute names that never become cookies (compared ignoring case).
    static const char* const COOKIE_ATTRIBUTES[];

    // Builds the record over the value (taking ownership; null gives an empty record). The
    // global data, configuration and shared data are borrowed and outlive the record.
    CLIFileAttributes(CLIGlobalData& globalData, QBJsonLockingData& configuration, CLISharedData& sharedData,
                      QBJsonData* value = nullptr);
    ~CLIFileAttributes() override;

    // Where the origin requests go: "originurl" where a call named one of its own, else "url" (the
    // record keeps the URL once: "originurl" is stored only where it differs).
    std::string originUrl() const;
    // The local API's URL that plays the download ("localurl"): made from the customer id, "url"
    // and the API's port of the moment whenever it is read, never kept in the record.
    std::string localUrl() const;
    // Exports "originurl" and "localurl" as the two above, the rest as the base does.
    QBJsonData* exportValue(const std::string& name, QBJsonData* value) override;
    // Forgets what the two above derive anyway (a "localurl", an "originurl" equal to "url"), as
    // an earlier version kept them in every record: the URL is then kept once.
    void dropDerivedUrls();
    // The record as the journal saves it: "originurl" is written also where it is "url", since
    // the version before this one read the origin from that member alone (a rollback finds its
    // downloads whole). Only the saved text holds the URL twice; the record keeps it once.
    QBJsonObject* getPersistedJsonRepresentation() override;

    // The state named by "status" (UNKNOWN for a name that is none).
    const QBFileState& getState() const;
    bool isInState(const QBFileState& state) const { return &getState() == &state; }
    // The guard through which every state change of this record goes.
    CLIFileStateGuard& getStateGuard() { return *m_stateGuard; }

    // Merges one Set-Cookie header value into "cookieString" ("name=value" pairs joined by
    // "; ", ordered by name). Pieces are taken in byte order of their text, so among pieces that
    // name the same cookie the one that sorts last decides; an empty value removes the cookie.
    // For a caller's cookies, which the call bounded: every one is kept.
    void mergeCookies(const std::string& setCookieValue);
    // The cookie string mergeCookies makes of the old one and the value: what a record keeps, for
    // a call's estimate of what it weighs.
    static std::string mergedCookies(const std::string& old, const std::string& setCookieValue);

    // What mergeOriginCookies left out.
    struct CookiesLeft {
        size_t cookies = 0;   // cookies not kept (those dropped among them)
        size_t bytes = 0;     // how long the cookie string would have come to with them
        bool noRoom = false;  // some for want of room in the download's account
        // Cookies the download had whose new value could not be kept: they are gone, never sent
        // again, and the download cannot go on with the origin as it asked.
        size_t dropped = 0;
        // The bound of the download's account that left cookies out ("Too much kept for this
        // account (at most N bytes)."), when noRoom.
        std::string refusal;
    };
    // Merges an origin's Set-Cookie value as mergeCookies does, within
    // CLIAccountBounds::kMaxOriginCookieBytes: the cookie string never grows beyond that bound, or
    // beyond what it was before where it was longer already (a caller's cookies), nor by more
    // than the download's account has room for (its cookies weigh as a caller's do; a new value
    // weighs only what it adds to the old one's). Cookies the answer removes go; of those it adds
    // or gives a new value, in the order of their names, each is kept whole while the string stays
    // within, else not at all: a new cookie is left out, and a cookie the download had whose new
    // value is left out goes too (dropped), since its old value is stale. A change is counted in
    // the account's figures at once.
    CookiesLeft mergeOriginCookies(const std::string& setCookieValue);
    // The end of the line that says why cookies were left out: "more than an origin may make a
    // download keep (at most 4096)." or "more than the download's account has room for."
    static std::string cookiesLeftReason(const CookiesLeft& left);

    // What keepOriginText did with a text.
    enum class OriginText {
        KEPT,      // the record had none: it keeps this one
        SAME,      // the record keeps this one already
        CHANGED,   // the record keeps another one: that one stays, or with `replace` this one
        TOO_LONG,  // beyond the key's CLIAccountBounds::originTextBound (no real one is): not kept
        NO_ROOM,   // it would weigh more than the download's account has room for: not kept
        DROPPED,   // with `replace`: not kept (too long, or no room), and the one kept before is gone
        NONE,      // empty: nothing to keep
    };
    // Keeps a text the origin's answer (or the control plane's search result) gives the download
    // under a key that CLIAccountBounds::originTextBound bounds: the first one that comes (its
    // Content-Type, its Content-Disposition, the control plane's hashes), or with `replace` the
    // latest (its authorization token, the X-Cache of a refusal); the caller logs a change or a
    // text not kept. What the record's base covers (CLIAccountBounds::originTextCovered) weighs
    // nothing; the rest weighs as a caller's texts do: kept only while the download's account has
    // room for what it adds to the old one's weight, and counted in its figures at once. With
    // `replace` the old one is stale once a new one came: when the new one cannot be kept, the old
    // one goes too (DROPPED), and is never used again. `why`, when given, says why a text was not
    // kept: "longer than any real one (at most N).", or the account's bound that refused ("Too much
    // kept for this account (at most N bytes).").
    OriginText keepOriginText(const StringKey& key, const std::string& value, bool replace = false,
                              std::string* why = nullptr);

    // Deletes the data file (unless "keepPhysicalFileOnDelete") and the integrity file of the
    // record from disk. Failures are logged; the record itself is left alone.
    void remove();

    // For a COMPLETE record whose file lacks the first bytes (kept in memory only: an HTTP-only
    // prefix or a hash offset) only: puts the progress counters aside, marks the record
    // restreaming and moves it to WAITING. Any other record stays COMPLETE and is served from its
    // file as it is: one downloaded in simple mode (no integrity data to check a new copy
    // against), and one whose file holds every byte. One whose owner has no room for the
    // integrity data it would weigh again streams again with a single GET
    // (CLIFileStateGuard::leaveCompleteWithinRoom); where the guard refuses the move, the record
    // stays COMPLETE and its counters are put back.
    void prepareForRestreaming();
    // Puts the counters back, forgets them and clears "restreaming".
    void restoreRestreamingState();
    // Forgets the counters put aside (without putting them back) and clears "restreaming".
    void clearRestreamingState();

    // Whether the record's data lies inside the client's cache folder. A record without a path
    // counts as cached unless it is WAITING, DOWNLOADING or MOVING.
    bool isInCache(CLIFileCollection& collection);

    // The figures of what each account holds that a collection keeps (CLIAccountLoad), given by
    // the collection as it takes the record in; none for a record that was never in one. While it
    // has them, every change of what the record weighs (any text, object or array member, and the
    // numbers its integrity data's weight is made of: CLIAccountBounds::integrityWeight) is counted
    // in them as the record's lock is let go, whoever made it: the figures are always what a start
    // would weigh of the record.
    void setAccountLoad(std::shared_ptr<CLIAccountLoad> load);
    // The record's owner or pending checks changed: those figures count it again.
    void accountLoadChanged();

    // Why the download's account may not hold the weight of integrity data of that many bytes
    // (CLIAccountBounds::integrityWeight of its size, hash-block size and digest length) beside
    // what it holds now, its own record's integrity data left out: the bound's answer, or "" when
    // it may (always for root's, for a download without an owner and for a record no collection
    // holds). A record that counts that weight already is never refused it: what it holds and was
    // charged for stays, whatever other records (of its owner's or of other accounts) weigh by
    // now, so that a running download never loses its verified bytes to another's weight.
    std::string integrityRefusal(int64_t integrityBytes);
    // Why the download's account may not hold what the record would weigh with its "status" set to
    // that state, beside what it holds now, the record's own weight of now left out: the bound's
    // answer, or "" when it may, and always where the record would weigh no more (as above for
    // root's, a download without an owner and a record no collection holds). A finished download
    // made unfinished again weighs its whole integrity data again (CLIAccountBounds::
    // integrityWeight): the state guard asks this before any move out of COMPLETE.
    std::string stateRefusal(const QBFileState& state);

    CLIGlobalData& getGlobalData() const { return m_globalData; }
    CLISharedData& getSharedData() const { return m_sharedData; }
    QBJsonLockingData& getConfiguration() const { return m_configuration; }

private:
    // Why the download's owner may not hold `adding` bytes of weight more (CLIAccountBounds: the
    // bound's answer), or "" when it may: always for root's, for a download without an owner
    // (counted for no account) and for a record no collection holds.
    // With `replacing`: what the owner holds of this record and counts already, which `adding`
    // replaces (the figures without it, asked for `adding`).
    std::string _roomRefusal(int64_t adding, int64_t replacing = 0);

    // Tells the figures of every change of what the record weighs.
    class WeightObserver : public QBJsonChangeObserver {
    public:
        explicit WeightObserver(CLIFileAttributes& record) : m_record(record) {}
        bool weighsNumber(const std::string& key) const override;
        void weighedMembersChanged() override;

    private:
        CLIFileAttributes& m_record;
    };

    CLISharedData& m_sharedData;
    CLIGlobalData& m_globalData;
    QBJsonLockingData& m_configuration;
    std::unique_ptr<CLIFileStateGuard> m_stateGuard;
    QBJsonLockingData m_restreamingState;
    std::shared_ptr<CLIAccountLoad> m_accountLoad;
    WeightObserver m_weightObserver{*this};
};
