/*
 * Registers named channel groups in the shared catalog and looks them up there. The map serves
 * lookup by name, the vector keeps creation order, and both hold plain pointers to the object
 * itself, which must therefore stay alive.
 */
#include "QBLogMetaChannel.h"

#include "QBLogCatalog.h"
#include "QBString.h"
#include "QBLogChannel.h"

QBLog::MetaChannel::MetaChannel(const std::string& name, std::vector<const Channel*> members)
    : MetaChannel(name, std::move(members), QBLogCatalog::get()) {}

QBLog::MetaChannel::MetaChannel(const std::string& name, std::vector<const Channel*> members,
                                QBLogCatalog& catalog)
    : QBEnumeration(QBToUpper(name)), m_members(std::move(members)) {
    if (QBAssocContains(catalog.metaChannelMap, toString())) {
        QBLogCatalog::failConstruction("!QBAssocContains(s_stringToMetaChannelMap, toString())");
    }
    // Meta channels and channels share one set of names, so a name in a filter string has one
    // meaning.
    if (QBAssocContains(catalog.channelMap, toString())) {  // the catalog may still be under construction
        QBLogCatalog::failConstruction("!QBLog::Channel::getByName(toString())");
    }
    catalog.metaChannelMap.emplace(toString(), this);
    catalog.metaChannels.push_back(this);
}

const QBLog::MetaChannel* QBLog::MetaChannel::getByName(const std::string& name) {
    const auto& map = QBLogCatalog::get().metaChannelMap;
    // Exact match on the upper-cased name; callers must upper-case theirs first.
    auto it = map.find(name);
    return it == map.end() ? nullptr : it->second;
}

const std::vector<const QBLog::MetaChannel*>& QBLog::MetaChannel::all() {
    return QBLogCatalog::get().metaChannels;
}
