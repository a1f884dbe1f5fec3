// The named command queues through which the client's threads hand each other work, and the
// one-time import of data.dat, the name/value file of earlier client versions.
//
// Queues: a queue is named by any spelling of its name (names are compared without case) and
// exists from the first operation that names it. Entries are opaque strings, by convention the
// text of a serialized QBData (command line and headers); they come out in the order in which
// they went in, whatever thread posted them. One mutex serves all queues and is held only for
// the lookup and the single queue operation: nothing else is called under it. The queues wake
// nobody: a poster whose reader waits on sockets also signals it. Entries are not persisted.
//
// data.dat: transactions of "name=value" lines (names URL-encoded, values raw), each ended by
// an empty line. _load moves the known values into the client-wide data once per installation.
// Values of secret-like names (proxy and basic-auth credentials, query auth, auth tokens,
// cookies, owners) never reach the log: the import's messages give names, offsets and sizes,
// and values only where the name is not secret-like.
//
// All messages go to the channel CLI_SHARED_DATA.
#pragma once

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "QBSynchronizedObject.h"

class CLIGlobalData;
class QBJsonLockingData;

class CLISharedData : public QBSynchronizedObject {
public:
    // The queue names in use. Readers and posters may spell them differently; the fold to
    // lower case makes each one queue.
    static constexpr const char* DOWNLOAD_MANAGER_QUEUE = "CLIDownloadManager_commandQueue";
    static constexpr const char* ONLINE_MANAGER_QUEUE = "CLIOnlineManager_commandQueue";
    static constexpr const char* BRAIN_QUEUE = "CLIBrain_CommandQueue";
    static constexpr const char* LOCALHOST_MANAGER_QUEUE = "CLILocalhostManager_commandQueue";
    static constexpr const char* GUI_MANAGER_QUEUE = "CLIGUIManager_commandQueue";

    // The data file is directory + "/" + fileName; an empty file name ends the process. The
    // configuration is borrowed.
    CLISharedData(const std::string& directory, const std::string& fileName,
                  QBJsonLockingData& configuration);
    ~CLISharedData() override;

    void test() override;

    // Appends the entry at the back of the queue.
    void enqueue(const std::string& queueName, std::string entry);
    // Appends the entries, in order, in one hold of the mutex, so that no other poster's entry
    // comes between them. Callers build the entries first: nothing else is called under the mutex.
    void enqueueAll(const std::string& queueName, std::vector<std::string> entries);
    // Moves the front entry into entry; false (entry unchanged) when the queue is empty.
    bool dequeue(const std::string& queueName, std::string& entry);
    void clearQueue(const std::string& queueName);
    size_t queueSize(const std::string& queueName);

    // Empties every queue, then imports data.dat into the global data unless that was done
    // before (dataDatImported); the import is tried once, whatever its outcome. Runs before
    // any thread starts.
    void _load(CLIGlobalData& globalData);
    // Parses a data.dat file into the store. An unfinished last transaction is dropped; a file
    // with a NUL byte inside a transaction is logged (secrets masked), deleted, and gives false.
    bool _readData(const std::string& path);
    // Logs the store, values of secret-like names replaced by "*".
    void logData();

    // Whether a data.dat name is secret-like: it begins or ends, ignoring case, with
    // "_proxyauth", "_basicauth", "_queryauth", "_authtoken", "qb_owner" or "_cookiestring".
    static bool isSecretName(const std::string& name);

    const std::map<std::string, std::string>& getStore() const { return m_store; }
    const std::string& getDataFilePath() const { return m_datFilePath; }

private:
    using Queue = std::deque<std::string>;

    // The queue of the folded name, created when absent. Caller holds the mutex.
    Queue& _queue(const std::string& foldedName);
    // Applies one stored pair to the global data.
    void _importPair(CLIGlobalData& globalData, const std::string& key, const std::string& value);

    QBJsonLockingData& m_configuration;
    std::map<std::string, std::string> m_store;
    std::map<std::string, Queue> m_queues;
    std::string m_directory;
    std::string m_datFilePath;
};
