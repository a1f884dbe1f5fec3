/*
 * Registers channels in the catalog and finds them again by id or by name. The id is the map's
 * size before insertion, so the first channel gets 0, and it equals the channel's position in the
 * vector, which byId() relies on.
 */
#include "QBLogChannel.h"

#include "QBLogCatalog.h"
#include "QBString.h"

QBLog::Channel::Channel(const std::string& name) : Channel(name, QBLogCatalog::get()) {}

QBLog::Channel::Channel(const std::string& name, QBLogCatalog& catalog)
    : QBEnumerationWithId<unsigned short>(QBToUpper(name),
                                          static_cast<unsigned short>(catalog.channelMap.size())) {
    // A duplicate must stop here: the map would not grow while the vector did, and later ids would
    // no longer match their positions.
    if (QBAssocContains(catalog.channelMap, toString())) {
        QBLogCatalog::failConstruction("!QBAssocContains(s_stringToChannelMap, toString())");
    }
    catalog.channelMap.emplace(toString(), this);
    catalog.channels.push_back(this);
}

const QBLog::Channel& QBLog::Channel::byId(QBLogChannelId id) {
    return *QBLogCatalog::get().channels.at(static_cast<unsigned>(id));
}

const QBLog::Channel* QBLog::Channel::getByName(const std::string& name) {
    const auto& map = QBLogCatalog::get().channelMap;
    auto it = map.find(name);
    return it == map.end() ? nullptr : it->second;
}

const std::vector<const QBLog::Channel*>& QBLog::Channel::all() {
    return QBLogCatalog::get().channels;
}
