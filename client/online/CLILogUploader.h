// One run of the log and dump upload: reads its settings from the raw text of client.ini,
// asks the log collector named by LogfileUploadURL for its list of collector hosts ("CL
// list", or takes the URL's own host in legacy mode), sends every ".upload" file of "Logs" and
// "Logs/dump" with an HTTP PUT, renames what went out to ".sent" and deletes files beyond the
// configured count, size and age limits. Crash dumps written as "Logs/dump/<id>.dmp" enter the
// cycle when a run renames them to "<yymmdd_hhmmss>_<i>.dmp.upload". After the first run that
// obtained a collector list, the crash handler is installed.
//
// Files are taken newest first up to MaxTotalLogUploadSize bytes per directory, each charged at
// most kMaxUploadFileBytes; a log longer than that is sent as its tail. Bodies are streamed
// from disk, optionally deflated through a temporary "<file>.zzz" copy that is removed after
// every attempt. One broker connection is kept alive from one file to the next while they go
// to the same collector.
//
// Paths are relative to the current directory (the installation folder). Owned by
// CLILogUploadManager (and, for one run before a restart, by the service's stop); used by one
// thread at a time; holds no lock. Log lines go to the channel CLI_LOG_UPLOAD_MANAGER.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "QBHttpBroker.h"

class CLIProxyManager;

class CLILogUploader {
public:
    // A listed file. Records sort by time, then path, then size (oldest first).
    struct FileRecord {
        int64_t time = 0;  // modification time, seconds since 1970
        std::string path;  // directory + "/" + name
        int64_t size = 0;
        bool operator<(const FileRecord& other) const;
    };
    using FileList = std::vector<FileRecord>;

    // Which bytes of a file go out and where: a log goes to "<prefix>/<guid>.log" (its tail when
    // too long), a dump whole to "<prefix>/<guid>/<name>".
    enum class Rules { Log, Dump };

    // The most bytes one log file sends, and the most any file is charged in the selection.
    static constexpr int64_t kMaxUploadFileBytes = 5241856;
    // Compression reads this much at a time into an output buffer of kDeflateOutputBytes.
    static constexpr size_t kDeflateInputBytes = 131072;
    static constexpr size_t kDeflateOutputBytes = 144191;
    static constexpr const char* kCompressedSuffix = ".zzz";
    static constexpr const char* kUploadSuffix = ".upload";
    static constexpr const char* kSentSuffix = ".sent";
    static constexpr const char* kDumpSuffix = ".dmp";

    // proxyManager (borrowed, may be null): the proxy of every request and its credentials.
    explicit CLILogUploader(CLIProxyManager* proxyManager);
    CLILogUploader(const CLILogUploader&) = delete;
    CLILogUploader& operator=(const CLILogUploader&) = delete;

    // One whole run.
    void processLogFiles();

    // Renames every ".sent" file of "Logs" and "Logs/dump" back to ".upload" (a resend).
    void renameSentFilesForResend();

    // The records of the directory's files whose names end with suffix. Files of size 0 or of
    // unknown size (every file when DeleteLogFiles is set in text) are deleted instead.
    FileList acquireLogFiles(const std::string& directory, const std::string& text, const std::string& suffix);
    // Replaces the last occurrence of from in each path by to (appends to when from is absent)
    // and moves the file; a failed move deletes the file when deleteOnFailure is set.
    void changeFileExtensions(const FileList& files, const std::string& from, const std::string& to,
                              bool deleteOnFailure);
    // Deletes the oldest ".upload" and ".sent" files of the directory beyond the count, total
    // size and age limits of text.
    void deleteStaleLogFiles(const std::string& directory, const std::string& text);

    // Sends one file to base (scheme://host:port) at pathPrefix; budget: how many bytes of a
    // log's tail to send (none: the file's own limit). True when it went out, or was skipped in
    // a way that counts as sent. createdNewConnection tells whether the broker opened one.
    bool uploadLogFile(const FileRecord& record, Rules rules, std::optional<int64_t> budget, bool deflate,
                       const std::string& base, const std::string& pathPrefix, const std::string& proxy,
                       const std::string& userAgent, bool allowNewConnection, bool& createdNewConnection);

    // The entries of a collector list answer ("CL-List" header): the value split at commas, runs
    // of commas counting as one.
    static std::vector<std::string> parseClList(const std::string& value);
    // The uploader's base URL for a collector entry "host[:port]": an entry without a port gets
    // the default port of the scheme. False when the entry has no host.
    static bool makeCollectorBase(const std::string& entry, bool https, std::string& base);

    // Test seams: the sleep between collector-list attempts (microseconds; QBThreadSleep by
    // default) and the installation of the crash handler (QBBreakpad::breakpadInit by default).
    void setSleepFunction(std::function<void(int64_t)> sleep) { m_sleep = std::move(sleep); }
    // Whether the run must end now (the owner's thread is being stopped); checked between
    // attempts, between files and while an exchange waits, so that a stop never waits out the
    // retry sleeps or a silent collector. A termination request of the process counts too.
    void setStopCheck(std::function<bool()> stopped) { m_stopped = std::move(stopped); }
    void setCrashHandlerInstaller(std::function<void()> install) { m_installCrashHandler = std::move(install); }

private:
    bool _loadConfig(std::string& text);
    std::vector<std::string> _collectCollectorList(const std::string& text);
    bool _acquireClList(const std::string& text, std::vector<std::string>& list);
    void _processLogDirectory(const std::string& text, const std::vector<std::string>& collectors);
    void _processDumpDirectory(const std::string& text, const std::vector<std::string>& collectors);
    void _renameNewDumps(const std::string& text);
    void _processDirectory(const std::string& directory, const std::string& text, Rules rules,
                           const std::vector<std::string>& collectors);
    int _uploadLogFiles(const FileList& files, const std::string& text, Rules rules,
                        const std::vector<std::string>& collectors);
    // Reads the bytes of the open file from its position into the copy; the copy's size, 0
    // on failure.
    int64_t _compressFile(FILE* file, const std::string& copyPath);
    std::string _proxy();
    bool _stopRequested() const;
    // Runs the broker's exchange to its end in short waits; false on an error or a stop.
    bool _finishExchange();
    static void _printLogFiles(const FileList& files);

    CLIProxyManager* m_proxyManager;
    QBHttpBroker m_broker;
    std::function<void(int64_t)> m_sleep;
    std::function<bool()> m_stopped;
    std::function<void()> m_installCrashHandler;
};
