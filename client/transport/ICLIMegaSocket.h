// What the connection pool needs of one Mega connection while it holds it: the packets that
// arrived on it, whether it is broken (its state past ESTAB), the taking of its pending
// events, and the owner whose update the transport calls when the connection signals.
// The Mega socket of the transport implements it; whoever holds the connection (a Fennic
// source or the pool) calls it on the download-manager thread only, under the download
// manager's lock.
#pragma once

#include <string>

#include "CLIPeer.h"

class ICLIMegaSocket {
public:
    virtual ~ICLIMegaSocket() {}

    // Moves the oldest received packet not yet read into packet; false when none is left.
    virtual bool recv(std::string& packet) = 0;
    // The state is CLOSING or later: the connection is broken.
    virtual bool isPastEstab() const = 0;
    // Takes (and drops) the events the transport has queued for the owner.
    virtual void takeEvents() = 0;
    // The object whose update is called when the connection signals; null for none.
    virtual void setOwner(CLIPeer* owner) = 0;
};
