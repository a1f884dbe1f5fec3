// The base of every connection object that the download-manager thread drives: the sources of a
// File, incoming connections before their first message, cache requests and pooled connections.
// Its owner calls update once per pass (both flags true) and whenever the object's socket signals
// (the event's readable and writable bits); when update returns true the owner removes and
// deletes the object. An object never deletes itself. The engine knows it as CLIDownloadManager::Peer.
//
// Owned by its File, the download manager or the connection pool. Created, updated and destroyed
// on the download-manager thread under the download manager's lock; no lock of its own.
#pragma once

#include "QBObject.h"

class CLIPeer : public QBObject {
public:
    CLIPeer() = default;
    ~CLIPeer() override = default;

    // One step of work. True asks the owner to remove and delete the object.
    virtual bool update(bool readable, bool writable) = 0;
};
