// One call of the local HTTP API: a GET or HEAD of "/api" with the parameter "function" and named
// parameters. The request decides for which customer it acts and whether the caller may act for
// that customer (customer id, Referer, the download URL's domain, the Flash key exchange on the
// two ports above the API port), dispatches to the function's handler and writes the JSON or
// JSONP answer with its HTTP head into the connection's response buffer.
//
// update runs every step from the start on each call. A request whose customer metadata or
// domain verdict is still outstanding answers nothing and is called again on the next pass: it
// is parked until the connection closes or the answer can be given. The answer is always "200 OK"
// with "text/javascript" (JSON, or JSONP when "wrapper" holds exactly one "*"); only serveFile
// errors are plain 400 pages. Nothing of the request reaches the answer's head.
//
// Owned by its CLILocalhostConnection, which gives it the request head, the query, the response
// buffer, the socket and the set of customers authenticated on the connection, and deletes it
// when the answer is out, the connection dies or the request becomes a cache request. Only the
// thread "CLILocalhostManager" touches it; the Flash key list and the name tables are process-wide
// and touched by that thread only (the tables are read-only once built). The global data, the
// configuration and the file records are reached through their own locks. Log lines go to the
// channel CLI_API_REQUEST.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "CLIAPIDownloadRequestCollection.h"
#include "CLICaller.h"
#include "CLIPathChecks.h"
#include "QBUrl.h"

class CLIFileAttributes;
class CLIFileCollection;
class CLIGlobalData;
class CLISharedData;
class CLIValidDomains;
class ICLIGUIStatus;
class ICLIHousekeeping;
class QBData;
class QBJsonLockingData;
class QBJsonObject;
struct QBNetTcpSocket;

class CLIAPIRequest {
public:
    // The API functions by id; names are matched without case. INVALID_FUNCTION stands for a
    // missing, repeated or unknown name.
    enum Function : int {
        FLASH_GET_POLICY_FILE = 0,
        FLASH_GET_QB_KEY = 1,
        FLASH_AUTHENTICATE = 2,
        CROSS_DOMAIN = 3,
        DOWNLOAD_FILE = 4,
        SERVE_FILE = 5,
        PAUSE_FILE = 6,
        OPEN_FILE = 7,
        DELETE_FILE = 8,
        GET_FILE_ATTRIBUTES = 9,
        GET_CLIENT_ATTRIBUTES = 10,
        UPDATE_USER_SETTINGS = 11,
        PROMPT_EULA = 12,
        PROMPT_ENABLE_UPLOADS = 13,
        GET_EULA_SELECTION_STATUS = 14,
        GET_ENABLE_UPLOADS_SELECTION_STATUS = 15,
        UNINSTALL = 16,
        PING = 17,
        CREATE_URL_SET = 18,
        GET_URL_SET = 19,
        CLOSE_URL_SET = 20,
        GET_PERFORMANCE_ATTRIBUTES = 21,
        RUN_PERIODIC_TASKS = 22,
        REGISTER_URL = 23,
        GET_PATH_SELECTION_STATUS = 24,
        INVALID_FUNCTION = 25,
    };

    // The query parameters by id; names are matched exactly. UNKNOWN_PARAMETER has no name of
    // its own and is looked up as "unknown".
    enum Parameter : int {
        REQUEST_ID = 0,
        WRAPPER = 1,
        CID = 2,
        FLASHKEY = 3,
        QBKEY = 4,
        URL = 5,
        FUNCTION = 6,
        REMOVING = 7,
        PATH = 8,
        WAIT = 9,
        SAVEAS = 10,
        BACKGROUND = 11,
        TARGETSPEED = 12,
        MAXSPEED = 13,
        ORIGINURL = 14,
        ORIGINONLY = 15,
        DELAYHTTP = 16,
        SEQUENTIAL = 17,
        COOKIESTRING = 18,
        BASICAUTH = 19,
        QUERYAUTH = 20,
        AUTOPAUSE = 21,
        RESUMEURL = 22,
        RESUMEFILENAME = 23,
        NAME = 24,
        COMPLETE = 25,
        URL_SET_ID = 26,
        RESETDOWNLOAD = 27,
        UNKNOWN_PARAMETER = 28,
        CHECKCONTENTMD5 = 29,
        KEEPPHYSICALFILEONDELETE = 30,
        APIVERSION = 31,
        PEERBOOST = 32,
        INSTALLCPCODE = 33,
    };

    // The install CP code used when the global data records a "tarn" EULA version.
    static constexpr int64_t TARN_INSTALL_CP_CODE = 89538;
    // The customer ids whose EULA is accepted on their first request.
    static constexpr int LEGACY_EULA_CID_1 = 50992;
    static constexpr int LEGACY_EULA_CID_2 = 50993;
    // Customer metadata is asked for again only after this long, and only when it is older
    // than METADATA_MAX_AGE_SEC.
    static constexpr int64_t METADATA_ASK_INTERVAL_USEC = 10000000;
    static constexpr int64_t METADATA_MAX_AGE_SEC = 86400;
    // How long a Flash key pair made by flashGetPolicyFile stays usable.
    static constexpr int64_t FLASH_KEY_LIFETIME_USEC = 60000000;
    // The User-Agent tokens (besides "(null)") of downloaders that the unsafe-operation
    // challenge leaves alone. Both non-empty: an empty token would match every caller.
    static constexpr const char* EXEMPT_AGENT_TOKEN_BULK = "QZEBulkFetcher";
    static constexpr const char* EXEMPT_AGENT_TOKEN_MIRROR = "QZEMirrorAgent";
    // The per-customer switch of the unsafe-operation challenge, and what an answer carries in
    // place of its result while the caller's token waits to be confirmed.
    static constexpr const char* CHALLENGE_ENABLED_KEY = "challengeEnabled";
    static constexpr const char* CHALLENGE_PREFIX = "Challenge:";
    // The answer to a closeUrlSet beyond the save-as dialogues that may wait.
    static constexpr const char* TOO_MANY_SAVE_AS = "Too many save-as dialogues waiting for this account.";
    // The answer to a registration in a URL set another account's call began.
    static constexpr const char* ANOTHER_ACCOUNTS_URL_SET = "This URL set is another account's.";
    // The answer to an account's call with a path whose challenge was void, another account's call
    // having taken the download into the cache (its path was not used).
    static constexpr const char* CHALLENGE_VOIDED_FOR_CACHE =
        "Challenge void: another account's call took the download into the cache; the path was not used.";
    // The answer to a downloadFile that names a path of its own for a download placed (or proved)
    // at another account's path.
    static constexpr const char* ANOTHER_ACCOUNTS_DOWNLOAD =
        "Permission denied. The download is another account's.";
    // The answers to openFile and to a downloadFile with "resumeurl" from another account than
    // the desktop user's (or root's): both would act in the desktop user's session.
    static constexpr const char* OPEN_FILE_REFUSED =
        "Permission denied. Only the desktop user's calls open files.";
    static constexpr const char* RESUME_LINK_REFUSED =
        "Permission denied. Only the desktop user's calls make a resume link.";
    // One member of a per-URL answer: an error text, or null for success.
    static void setMember(QBJsonObject& reply, const std::string& url, const std::string& text);
    static void setNullMember(QBJsonObject& reply, const std::string& url);
    // The published cross-domain policy DTD named by the policy documents.
    static constexpr const char* CROSS_DOMAIN_POLICY_DTD =
        "http://www.adobe.com/xml/dtds/cross-domain-policy.dtd";
    // Query parameters whose values never appear in a log line.
    static const char* const MASKED_PARAMETERS[];

    // Every argument is borrowed from the connection (head, response buffer, socket, query,
    // authenticated customers) or the manager (the rest) and outlives the request. serveFile
    // takes parameters out of the query and adds one.
    CLIAPIRequest(const QBData& requestHead, std::string& responseBuffer, QBNetTcpSocket* socket,
                  QBUrlParameterMap& query, int localPort, CLISharedData& sharedData,
                  CLIGlobalData& globalData, std::set<int>& authenticatedCustomers, QBJsonLockingData& config,
                  CLIFileCollection& files, CLIValidDomains& validDomains);
    ~CLIAPIRequest();
    CLIAPIRequest(const CLIAPIRequest&) = delete;
    CLIAPIRequest& operator=(const CLIAPIRequest&) = delete;

    // Runs the steps of one call (install CP code, function, user activity, customer id,
    // authorization, legacy EULA, dispatch, cache timestamps, reply). True when the download
    // manager should be woken. Does nothing once the answer is complete.
    bool update();

    bool isDone() const { return m_done; }
    // Whether the connection stays open after the answer: the answer's "Connection" line says
    // so ("keep-alive" or "close"). The connection tells before the first update; until then
    // the answer says "keep-alive".
    void setKeepAlive(bool keepAlive) { m_keepAlive = keepAlive; }
    // The account that made the call. The connection tells it (setCallerSource: the kernel is
    // asked the first time a call of the connection needs it, once per connection); a test may set
    // it (setCaller). Unknown without either, and an unknown caller acts on no path.
    void setCaller(const CLICaller& caller) { m_caller = caller; }
    void setCallerSource(std::function<const CLICaller&()> source) { m_callerSource = std::move(source); }
    const CLICaller& getCaller();
    // Whether this call, one that only reads, needs its caller's account all the same: a poll of
    // a download placed at a caller's path answers where it lies only to its owner and root. The
    // connection then asks for the account before the call runs, as for a call that acts. A poll
    // on a connection kept alive asks at once, for the polls that follow on it too (keepAlive).
    bool pollNeedsCaller(bool keepAlive);
    // Set by serveFile: the connection turns into a cache request for this record.
    std::shared_ptr<CLIFileAttributes> getCacheFileAttributes() const { return m_fileToServe; }
    int getCustomerId() const { return m_customerId; }
    int getUnmappedCustomerId() const { return m_unmappedCustomerId; }
    const std::string& getReferer() const { return m_referer; }
    int64_t getPeriodicTasksStartTime() const { return m_periodicTasksStartTime; }
    bool isPeriodicTasksDone() const { return m_periodicTasksDone; }
    bool isPeriodicTasksSuccess() const { return m_periodicTasksSuccess; }

    // The reply object as JSON (or JSONP) with the API head; sets done.
    void sendJSONReply(QBJsonObject& reply);
    // Puts the API head in front of the body in the response buffer; sets done.
    void sendResponse();
    // {"error": text}.
    void sendJSONErrorResponse(const std::string& text);
    // For serveFile the plain 400 page with the text; for every other function the JSON error.
    void sendError(const std::string& text, Function function);

    // From the manager's queue: the customer's metadata arrived.
    void cpcodeMetadataArrival();
    // From the manager's queue: the periodic tasks that started at starttime are done.
    void runPeriodicTasksDone(bool success, int64_t starttime);

    // Parameter getters; a parameter is named by its id.
    bool hasParameter(Parameter parameter) const;
    bool hasSingleParameter(Parameter parameter) const;
    bool hasAnyParameterValue(Parameter parameter) const;
    const std::string& getSingleParameter(Parameter parameter) const;
    int getSingleIntParameter(Parameter parameter) const;
    const std::string& getParameter(Parameter parameter) const;
    int getIntParameter(Parameter parameter) const;
    const std::vector<std::string>& getParameterValues(Parameter parameter) const;

    // The request's User-Agent names a downloader that the challenge leaves alone.
    bool isExemptUserAgent() const;
    // 32 random bytes in standard base64 (44 characters); "" (with an error line) when the
    // random generator fails.
    static std::string generateChallengeToken();
    // Where the challenge tokens' bytes come from: fills the buffer, false when it cannot. The
    // system's cryptographic generator unless a test sets another (null: that one again).
    // Process-wide, and may be set while requests run on other threads.
    using RandomBytesSource = std::function<bool(unsigned char* bytes, size_t size)>;
    static void setRandomBytesSource(RandomBytesSource source);

    // Authorization steps (see CLIAPIRequestAuthorization.cpp). Each sets ready false when the
    // verdict is not known yet (the request is parked). authorizeDomain holds every host that a
    // download or serve call names to the domain check: each "url", each non-empty "originurl"
    // (where the origin requests go; one that is no http(s) URL is refused) and "resumeurl".
    void resolveCustomerId(Function function);
    bool cpcodeMetadataAvailable();
    bool isAuthorizedReferer(Function function, bool& ready);
    bool authorizeFlashRequest(Function function, bool& ready);
    bool authorizeDomain(Function function, bool& ready, bool pendingMode);
    bool isValidDomain(const std::string& url, const std::string& customerId);
    bool isValidDomain(const std::string& url, bool& ready);
    bool isEdgeOnly(const std::string& customerId);

    // ---- Download functions and unsafe-operation validation ----
    // (CLIAPIRequestDownload.cpp, CLIAPIRequestValidation.cpp)

    // The operation codes of validateUnsafeOperation: writing a download to a local path and
    // deleting a local file.
    enum UnsafeOperation : int {
        UNSAFE_DOWNLOAD = 4,
        UNSAFE_DELETE = 8,
    };
    // The customer domains (one per legacy customer id, LEGACY_EULA_CID_1 and _2) whose
    // downloads skip the challenge when EnableLegacyChallengeResponse is set. Empty: no host
    // matches.
    static constexpr const char* LEGACY_EXEMPT_DOMAIN_1 = "";
    static constexpr const char* LEGACY_EXEMPT_DOMAIN_2 = "";
    // The target speed that means "no limit".
    static constexpr int32_t UNLIMITED_TARGET_SPEED = 2147483647;
    // The longest paths, in UTF-16 units (bytes for ASCII), that the two unsafe operations take:
    // a file to delete as long as the file functions take (259), a download target with room for
    // its ".part" name (254). A longer one is refused at the first call, before any challenge,
    // with "Path too long (over N bytes).".
    static constexpr size_t MAX_DELETE_PATH_UNITS = 259;
    static constexpr size_t MAX_DOWNLOAD_PATH_UNITS = 254;

    // The handler of downloadFile: one reply member per "url" (named by the URL as given), or
    // "error" when there is none. newMechanism: the request runs as customer 0.
    void downloadFile(QBJsonObject& reply, bool newMechanism);
    // One URL of downloadFile (or of serveFile, with an empty path and streaming true): finds or
    // creates the record, copies the request's options into it, checks the target path and asks
    // the engine to start or pause it. The member is null when accepted, "Challenge:" + token
    // when the caller must prove access to the path, else an error text (among them
    // ANOTHER_ACCOUNTS_DOWNLOAD and RESUME_LINK_REFUSED); false for an error.
    bool downloadUrl(const std::string& url, const std::string& path, bool severalUrls, QBJsonObject& reply,
                     bool newMechanism, bool streaming);

    // When the record's file has vanished from disk (it has a path and no file stands at it, as
    // the calling account sees it through the path's folder: CLIDataFile::isGone; and it is not
    // marked for deletion), removes the record with its files and creates it afresh with
    // the values given, marked "resetdownload" so that nothing starts it by itself. True when it
    // was re-created; record then points to the new record (empty when creation failed). A
    // record still in use elsewhere is kept (false, with a warning).
    static bool resetIfFileMissing(CLIFileCollection& files, std::shared_ptr<CLIFileAttributes>& record,
                                   int32_t cid, const std::string& url, int32_t targetSpeed, bool originOnly,
                                   bool sequential, const std::string& originUrl, int64_t cidUpgradedFrom);
    bool resetIfFileMissing(std::shared_ptr<CLIFileAttributes>& record, int32_t cid, const std::string& url,
                            int32_t targetSpeed, bool originOnly, bool sequential, const std::string& originUrl,
                            int64_t cidUpgradedFrom) {
        return resetIfFileMissing(m_files, record, cid, url, targetSpeed, originOnly, sequential, originUrl,
                                  cidUpgradedFrom);
    }
    // resetIfFileMissing with the values taken from the record itself.
    static bool checkFileOnDisk(CLIFileCollection& files, std::shared_ptr<CLIFileAttributes>& record);
    bool checkFileOnDisk(std::shared_ptr<CLIFileAttributes>& record) { return checkFileOnDisk(m_files, record); }

    // Guards an operation on a local path (UNSAFE_DOWNLOAD, UNSAFE_DELETE) that the service
    // carries out with its own rights. True when refused (error says why). False when it may go
    // on: challengeToken is then empty (authorized) or a new token that the caller must write
    // into the file at the path before repeating the call. With severalUrls the path names the
    // directory of several downloads. A caller that the challenge leaves alone (its User-Agent)
    // still gets one when something stands at the download's name already. A token is the calling
    // account's own: only that account's later call for the same path (for a deletion, its next
    // deletion of the download) answers it, and only with the token in a file the account may
    // write; other accounts' calls get tokens of their own beside it (CLIPathChecks).
    bool validateUnsafeOperation(std::string& challengeToken, std::shared_ptr<CLIFileAttributes>& record,
                                 const std::string& path, UnsafeOperation operation, bool severalUrls,
                                 std::string& error);

    // ---- end of download functions ----

    // ---- Serve, pause, delete and open (CLIAPIRequestServe.cpp) ----
    // serveFile: the single "url" downloads sequentially in streaming mode, with at least one
    // second of auto-pause, and its record becomes the file to serve (the connection turns into
    // a cache request). The query first loses "path", "saveas", "background", "resumeurl", "wait"
    // and "urlSetId", so a page cannot choose where the served file is written. A refusal is a
    // plain 400 page; there is never a JSON reply. newMechanism: the request runs as customer 0.
    void serveFile(bool newMechanism);
    // One reply member named by the first "url" (nothing at all without one): null when done,
    // else why not. pauseFile asks the engine to pause the download for the user. deleteFile
    // marks the record for the housekeeping thread once the caller passed the unsafe-operation
    // check, which "keepphysicalfileondelete=true" skips (the file then stays on disk); a record
    // held elsewhere is asked to close instead. openFile asks the user-interface bridge to open a
    // completed file that the record or its customer allows to be opened.
    void pauseFile(QBJsonObject& reply);
    void deleteFile(QBJsonObject& reply);
    void openFile(QBJsonObject& reply);
    // ---- end of serve, pause, delete and open ----

    // Name tables: id by name (functions without case, parameters exactly; INVALID_FUNCTION or
    // UNKNOWN_PARAMETER when unknown) and name by id ("" when out of range).
    static Function functionId(const std::string& name);
    static const std::string& functionName(Function function);
    static Parameter parameterId(const std::string& name);
    static const std::string& parameterName(Parameter parameter);

    // The cross-domain policy document: the customer's authorized domains (customer id > 0),
    // access to the port (port > 0) and the site-control line. Lines end with CR LF.
    static std::string buildCrossDomainPolicy(CLIGlobalData& globalData, int customerId, int port,
                                              bool siteControl);
    // The request line (or any text holding a query) with the values of MASKED_PARAMETERS
    // replaced by "***".
    static std::string maskCredentials(const std::string& text);

    // ---- Prompts, settings, maintenance and URL sets ----
    // (CLIAPIRequestSettings.cpp and CLIAPIRequestUrlSets.cpp.) The user-interface bridge's prompt
    // and save-as state (null: no prompt and no dialogue pending) and the URL sets' registrations
    // (null: nothing can be registered) are borrowed from the local server and set before update.
    void setGUIStatus(ICLIGUIStatus* status) { m_guiStatus = status; }
    void setDownloadRequests(CLIAPIDownloadRequestCollection* requests) { m_downloadRequests = requests; }
    // The housekeeping thread, borrowed the same way: it deletes the records marked here and
    // pauses the files whose auto-pause runs out. Null: marks only set or clear the record's
    // "delete" flag, and no auto-pause is armed.
    void setBrain(ICLIHousekeeping* brain) { m_brain = brain; }
    // After a call that names files: re-arms the auto-pause deadline of every "url" value's record.
    void resetAutoPauseTimers();
    // The prompts post to the bridge only when no prompt is pending and the EULA state fits;
    // they always answer {"result": null}.
    void promptEULA(QBJsonObject& reply);
    void promptEnableUploads(QBJsonObject& reply);
    void getEulaSelectionStatus(QBJsonObject& reply);
    void getEnableUploadsSelectionStatus(QBJsonObject& reply);
    // Polls the save-as dialogue of a URL set, then the record of "url" under the "cid" parameter.
    void getPathSelectionStatus(QBJsonObject& reply);
    // Reloads user.dat; removes all files from sharing when the user paused uploads.
    void updateUserSettings(QBJsonObject& reply);
    // Records that an application removes the client ("removing") or only uninstalls it.
    void uninstall(QBJsonObject& reply);
    // Asks the housekeeping thread to run its periodic tasks; false while the reply is withheld
    // (the request is called again on every pass until they are done).
    bool runPeriodicTasks(QBJsonObject& reply);
    // Opens the save-as dialogue for the URLs of the message and drops the set's registrations.
    void promptUserForPath(const std::string& urlSetId, const std::string& message);
    // Asks the bridge to delete the desktop resume links of all files.
    void deleteAllResumeLinks();
    void createUrlSet(QBJsonObject& reply);
    void registerUrl(QBJsonObject& reply);
    void getUrlSet(QBJsonObject& reply);
    void closeUrlSet(QBJsonObject& reply);
    // The file records whose "urlSetIds" hold the id, in key order; none for 0.
    std::vector<std::shared_ptr<CLIFileAttributes>> getUrlsWithUrlSetId(int64_t urlSetId);
    // A copy of the set's registered "urls"; null when the set has none.
    std::unique_ptr<QBJsonObject> getJsonForUrlSetId(const std::string& urlSetId);
    // The download options of a registerUrl request, as members named like its parameters.
    void apiRequestToDownloadRequest(QBJsonObject& options) const;
    // The throttle of runPeriodicTasks after the last pass of a waiting request.
    static constexpr int64_t PERIODIC_TASKS_THROTTLE_USEC = 2000000;

private:
    struct FlashKey {
        int customerId = 0;
        int flashKey = 0;
        int qbKey = 0;
        int64_t expiryUsec = 0;
    };

    // The steps of update.
    void _installForCpCode();
    Function _readFunction();
    void _recordUserActivity(Function function);
    void _readCustomerId(Function function);
    bool _autoAcceptEulaForLegacyCid();
    // The handler of the function into the reply; false when the reply is withheld.
    bool _dispatch(Function function, QBJsonObject& reply, bool& wake);
    void _touchCacheTimestamps(Function function);

    // The Flash functions (ports P+1 and P+2).
    void _flashGetPolicyFile();
    void _flashGetQBKey(QBJsonObject& reply);
    bool _flashAuthenticate(QBJsonObject& reply);
    static void _purgeExpiredFlashKeys();
    static std::list<FlashKey>& _flashKeys();

    // Download functions: the steps of downloadUrl and validateUnsafeOperation that stand on
    // their own (CLIAPIRequestDownload.cpp, CLIAPIRequestValidation.cpp).
    bool _originOnlyFor(const std::string& key);
    // The target speed that the request asks for (targetspeed, maxspeed with the configured
    // overhead, the record's value, else no limit). record may be null.
    int32_t _requestedTargetSpeed(const std::string& url, const CLIFileAttributes* record);
    // The HTTP delay that the request asks for (delayhttp, the record's value, else 0; origin
    // only forces 0). record may be null.
    int64_t _requestedHttpDelay(const CLIFileAttributes* record, bool originOnly);
    void _storeResumeLink(CLIFileAttributes& record, const std::string& url, const std::string& key);
    // The call's options; its texts (cookies, credentials, referer) only with keepsTexts.
    void _copyOptions(CLIFileAttributes& record, bool streaming, bool keepsTexts);
    // Whether the record keeps the call's texts: where it is the caller's own or nobody's. Another
    // account's download (root's call too) keeps none of them, longer, as long, shorter or empty:
    // they would replace what its owner gave and weigh on its owner. Logs, once, the texts the
    // call named and the download does not keep.
    bool _keepsCallersTexts(const CLIFileAttributes& record);
    // The record's names of the texts this call names (cookieString, basicAuth, queryAuth,
    // referer, appName, resumeUrl and resumeFilename, apiVersion), in that order.
    std::vector<std::string> _callersTexts() const;
    // Whether the record has an owner other than the caller (whose room its texts take).
    bool _isAnotherAccounts(const CLIFileAttributes& record);
    // closeVoided: this call voided a deleteFile's request that the engine let go of the download
    // (which the engine may have taken up already). keepsTexts: the record keeps the call's API
    // version (_keepsCallersTexts).
    void _startOrPause(std::shared_ptr<CLIFileAttributes>& record, const std::string& url,
                       const std::string& key, bool ready, bool validPath, bool streaming, bool closeVoided,
                       bool keepsTexts);
    // Checks the token of the caller's own pending check when this call answers it (answered: a
    // deletion for a deletion's check, the same path for a path's); true when refused.
    bool _verifyChallengeToken(std::shared_ptr<CLIFileAttributes>& record, const std::string& path,
                               UnsafeOperation operation, bool challenge, std::string& error, bool& answered);
    // The check itself, with the record locked by the caller; drop: the download is to be dropped
    // (once the lock is let go).
    bool _checkChallengeToken(CLIFileAttributes& record, const CLIPathChecks::Check& check,
                              UnsafeOperation operation, bool challenge, std::string& error, bool& drop);
    // Issues the caller a token for the path its call named (asked), to be written at checkPath,
    // in the place of the caller's earlier check; true with the error when none could be made.
    bool _askChallenge(std::string& challengeToken, CLIFileAttributes& record, const std::string& asked,
                       const std::string& checkPath, UnsafeOperation operation, std::string& error);
    // A check kept by an earlier version names no account: it is void.
    void _voidUnownedCheck(CLIFileAttributes& record);
    // Whether the call would take its account beyond its bounds (CLIAccountBounds), with the
    // answer in error (CLIAPIRequestBounds.cpp): a new download (record null) is the caller's and
    // adds a pending challenge when it will ask one (asksChallenge); a challenge asked of a download
    // (record) adds one unless the caller has one pending there already, and the download too when
    // its proof will make the caller its owner (not for a deletion's).
    bool _beyondAccountBounds(const std::string& url, CLIFileAttributes* record, bool asksChallenge,
                              bool forDelete, std::string& error);
    // Whether a download of the URL to the path (record: the one that exists) would keep more than
    // a caller may make the service keep (CLIAPIRequestBounds.cpp): a URL beyond MaxUrlBytes (any
    // caller), texts beyond MaxKeptTextBytesPerDownload, or a weight that takes the account or the
    // accounts together beyond theirs; the answer in error.
    bool _beyondKeptBytes(const std::string& url, const std::string& path, CLIFileAttributes* record,
                          std::string& error);
    // Whether this call makes another account's download, or one without an owner, anew for the
    // caller (a reset it asks for, a placed download without an owner asked for with a path, a
    // download whose file is gone as the caller sees it): the caller's new download then, which
    // weighs as one.
    bool _remakesOthersRecord(CLIFileAttributes& record, const std::string& path);
    // Whether adding the weight takes the calling account (or the key named: whose), or the
    // accounts together, beyond their bounds; the answer in error. A caller whose account is not
    // known is not bounded here.
    bool _beyondWeightBounds(int64_t adding, std::string& error);
    bool _beyondWeightBounds(int64_t adding, std::string& error, const CLIAccountKey& whose);
    // The bytes of the texts of this call that a download or a URL set keeps besides the URL.
    size_t _keptTextBytes() const;
    // URL sets (CLIAPIRequestUrlSets.cpp). Whether registering the URL in the set would keep more
    // than the caller may make the service keep, or add to another account's set; the answer in
    // error.
    bool _beyondUrlSetBounds(const std::string& urlSetId, const std::string& url, std::string& error);
    // Forgets the sets no call used for a while and hands their weights to the account figures.
    CLIAPIDownloadRequestCollection::Figures _sweepUrlSets();
    // Adds the set id to the download's "urlSetIds": each id once, at most the newest
    // kMaxUrlSetIdsPerDownload.
    static void _addUrlSetId(CLIFileAttributes& record, int64_t urlSetId);
    static constexpr size_t kMaxUrlSetIdsPerDownload = 16;
    // The save-as dialogues that may wait for an account's URL sets, and for all accounts' but
    // root's together.
    static constexpr size_t kMaxSaveAsPendingPerAccount = 2;
    static constexpr size_t kMaxSaveAsPendingOfAccounts = 8;
    // The checks of paths to download to that are pending for the download are void (the caller's
    // path is authorized).
    void _voidOtherChecks(CLIFileAttributes& record);
    // A download whose path is not decided yet and waits only for other accounts' proofs of
    // theirs (none of this caller's): once none of them is a proof in the making (asked within
    // PendingProofWaitSec) their checks are void, and it goes into the cache (the calls that
    // waited before this one start it in their turns too); until then it waits, and this call is
    // noted among those that wait. True, with the bound's answer in refusal and nothing changed,
    // when the caller's taking it as its own would take it beyond its bounds (_takeRefusal; a call
    // that asks the download to wait takes nothing).
    bool _intoCacheOverOthersChecks(CLIFileAttributes& record, std::string& refusal);
    // After a call refused (a proof that failed), an account's withdrawal, or a reset by a call
    // without a path (taker: that call): a download that calls without a path wait for goes into
    // the cache for them at once once no other proof is in the making, and starts in their turns
    // (CLIPathChecks::intoCache; the taker's own start follows in its turn).
    void _intoCacheForWaitingCalls(CLIFileAttributes& record, const CLICaller* taker = nullptr);
    // The caller's withdrawal of the download (what: "deletion", "reset") while calls without a
    // path of other callers wait for it: only the caller's part goes (CLIPathChecks::withdraw), and
    // the download goes into the cache for them as above. False when none waits (the withdrawal
    // acts as it would otherwise).
    bool _withdrawnForWaitingCalls(CLIFileAttributes& record, const char* what, bool* noPart = nullptr);
    // The bound's answer to the caller's taking the download as its own
    // (CLIAccountBounds::takeRefusal), and whether a caller may (for a handover, CLIPathChecks).
    std::string _takeRefusal(CLIFileAttributes& record);
    CLIPathChecks::MayTake _mayTake(CLIFileAttributes& record);
    // Asks the engine to start the download in each of the turns (none: the engine's own start).
    void _startInTurns(CLIFileAttributes& record, const std::vector<uid_t>& turns);
    // The caller's check of a path was voided when the download went into the cache for another
    // account: true once, with the answer that says so set for the URL.
    bool _toldOfVoidedCheck(CLIFileAttributes& record, const std::string& url, QBJsonObject& reply);
    std::string _cachePath() const;
    // Whether the download is another account's placed download (CLIPlacedDownload::keptFrom):
    // this call reaches no further than every account does.
    bool _keptFromCaller(CLIFileAttributes& record);
    // Whether the download has no file yet and is an account's other than the caller's (for a
    // caller other than root): no deletion of the caller's can be proved on it.
    bool _pathlessOfAnother(CLIFileAttributes& record);
    // A deletion allowed so far of a download that the engine or a player still holds: the holders
    // are asked to let go of it (CLOSE_FOR_DELETE) and the call answers "File is in use.". False,
    // and nothing done, when nobody holds it.
    bool _answeredInUse(std::shared_ptr<CLIFileAttributes>& record, const std::string& url,
                        QBJsonObject& reply);
    // Whether the caller may act in the desktop user's session (open a file there, put a link on
    // its desktop): the desktop user's own calls and root's.
    bool _callerIsDesktopUser();
    // Removes the proved token file at the path with the owner's rights: false only when the user
    // may not remove that name (its download is then written into the file in place).
    static bool _removeTokenFile(const CLIFileAttributes& record, const std::string& path);
    // The looks of the validation, made with the caller's rights (a folder the caller cannot
    // reach is one that is not there). _inServiceFolder: the folder that holds the path is one of
    // the service's own (installation, cache, state, log) or lies below one, decided on the opened
    // folders' device and inode.
    bool _folderThere(const CLIFileAttributes& record, const std::string& directory) const;
    bool _inServiceFolder(const CLIFileAttributes& record, const std::string& path) const;
    // The caller's account name, or "" with the refusal in error when the caller is unknown.
    std::string _callerAccount(std::string& error);
    bool _isLegacyExemptHost(const std::string& url) const;
    // The record's file is to be deleted, or no longer: through the housekeeping thread, which
    // also queues the file (or cancels its auto-pause); without it only the "delete" flag.
    void _markForDeletion(const std::shared_ptr<CLIFileAttributes>& record);
    void _clearDeletionMark(const std::shared_ptr<CLIFileAttributes>& record);
    // The engine's operations: start the record (in the calling account's turn; play: a
    // player's serve), or pause it because of "wait".
    void _postDownload(CLIFileAttributes& record, bool play);
    // The record this call made, dropped again after the call was refused outright (the answer
    // told the caller so): a refused call leaves nothing that counts for its account. One that
    // calls without a path wait for stays.
    void _dropRefusedRecord(std::shared_ptr<CLIFileAttributes>& record);
    void _postPauseForWait(CLIFileAttributes& record);

    int _proxyPort() const;
    // A request from a browser page: it carries "Sec-Fetch-Site".
    bool _isFromBrowserPage() const;
    bool _refererMatchesAuthorizedDomains();
    static bool _takesNoCustomerId(Function function);
    static std::string _hostOf(const std::string& url);

    // ---- Attribute queries (CLIAPIRequestAttributes.cpp) ----
    // getFileAttributes: one member per "url": "Invalid URL.", "File not found.", or an object
    // with every exported key of the record ("complete"), the exported keys named by "name", or
    // nothing.
    void _getFileAttributes(QBJsonObject& reply);
    // getClientAttributes: EULA, online state, speeds, versions, the user settings (user.dat is
    // read again) and whether the uninstall message went out.
    void _getClientAttributes(QBJsonObject& reply);
    // getPerformanceAttributes: {"cpu": the last CPU sample rounded up}; -1 when the function is
    // disabled or there is no sample.
    void _getPerformanceAttributes(QBJsonObject& reply);
    // ClientBinId read as hexadecimal; 0, with a warning, when it is not or exceeds 2^28 - 1.
    uint64_t _clientBinVersion();

    const QBData& m_requestHead;
    std::string& m_responseBuffer;
    QBNetTcpSocket* m_socket;
    QBUrlParameterMap& m_query;
    int m_localPort;
    int m_customerId = 0;
    int m_unmappedCustomerId = 0;
    bool m_done = false;
    bool m_keepAlive = true;
    std::string m_referer;
    int64_t m_metadataAskedTimeUsec = 0;
    int m_metadataArrivals = 0;
    std::shared_ptr<CLIFileAttributes> m_fileToServe;
    CLISharedData& m_sharedData;
    CLIGlobalData& m_globalData;
    QBJsonLockingData& m_config;
    CLIFileCollection& m_files;
    CLIValidDomains& m_validDomains;
    int64_t m_periodicTasksStartTime = 0;
    bool m_periodicTasksDone = false;
    bool m_periodicTasksSuccess = false;
    std::set<int>& m_authenticatedCustomers;
    // Prompts, settings, maintenance and URL sets.
    ICLIGUIStatus* m_guiStatus = nullptr;
    CLIAPIDownloadRequestCollection* m_downloadRequests = nullptr;
    ICLIHousekeeping* m_brain = nullptr;
    std::optional<CLICaller> m_caller;
    std::function<const CLICaller&()> m_callerSource;
};
