// The log channels (QBLogChannels.def), one per component; each takes as id the number
// of channels created before it. Names are stored upper-cased and looked up exactly.
#pragma once

#include <string>
#include <vector>

#include "QBEnumerationWithId.h"
#include "QBLog.h"

class QBLogCatalog;

class QBLog::Channel : public QBEnumerationWithId<unsigned short> {
public:
    // Registers a new channel; a name already taken ends the process. Channels live
    // until the process exits.
    explicit Channel(const std::string& name);

    QBLogChannelId channelId() const { return static_cast<QBLogChannelId>(getId()); }

    static const Channel& byId(QBLogChannelId id);
    // The channel whose stored (upper-case) name equals name exactly, or null.
    static const Channel* getByName(const std::string& name);
    // Every channel in id order.
    static const std::vector<const Channel*>& all();

private:
    friend class QBLogCatalog;
    Channel(const std::string& name, QBLogCatalog& catalog);
};
