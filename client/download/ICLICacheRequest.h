// A local API connection that streams a file and that the local server lends to the download
// engine: the engine takes it from the local server's transfer list and drives it on its own
// thread. The socket stays the local server's: the request never closes it; when the streaming
// ends the engine hands the socket back (ICLILocalServerTransfer::returnSocket) and deletes the
// request. Whoever holds the request deletes it.
//
// While a download's File serves the request (the engine hands it over), the request shares the
// File's data file handle and is updated by the File whenever enough new bytes are servable, and
// on every pass while it has not answered yet.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "CLIDownloadManager.h"

class CLIFileAttributes;
class CLIFileHandle;
struct QBNetEventSetEntry;
struct QBNetTcpSocket;

class ICLICacheRequest {
public:
    virtual ~ICLICacheRequest() = default;
    // The lent socket.
    virtual QBNetTcpSocket* getSocket() const = 0;

    // ---- What the engine asks of the request it holds ----
    // The URL of the requested file, as the File that serves it has it.
    virtual const std::string& getUrl() const = 0;
    // The record of the requested file.
    virtual std::shared_ptr<CLIFileAttributes> getFileAttributes() const = 0;
    // The File that serves the request; null while the engine holds it.
    virtual CLIDownloadManager::File* getFile() const = 0;
    // The socket's entry in the engine's wait; null while the request is in none.
    virtual void setEventSetEntry(QBNetEventSetEntry* entry) = 0;
    virtual QBNetEventSetEntry* getEventSetEntry() const = 0;

    // ---- What the serving File asks of the request ----
    // The request's share of the data file's handle; null when it has none yet.
    virtual std::shared_ptr<CLIFileHandle> getFileHandle() const = 0;
    // Points the request at the File that serves it and at that File's handle; null and null
    // detach it.
    virtual void setFile(CLIDownloadManager::File* file, std::shared_ptr<CLIFileHandle> handle) = 0;
    // The next byte of the file that the request has to send.
    virtual int64_t getNextOffset() const = 0;
    // Whether the local client asked for a range of the file.
    virtual bool hasRangeHeader() const = 0;
    // Whether the head of the answer (file, error or redirect) has been made; until then every
    // update may be the one that answers.
    virtual bool hasAnswerHead() const = 0;
    // Sends what can be sent now; true when the request asks to be ended.
    virtual bool update() = 0;
};
