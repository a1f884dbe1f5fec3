// A named group of log channels, usable in filter strings in place of a channel.
#pragma once

#include <string>
#include <vector>

#include "QBEnumeration.h"
#include "QBLog.h"

class QBLogCatalog;

class QBLog::MetaChannel : public QBEnumeration {
public:
    // Registers a new meta channel; a name already taken by a meta channel or a channel
    // ends the process. Meta channels live until the process exits.
    MetaChannel(const std::string& name, std::vector<const Channel*> members);

    // The member channels in the order given at construction.
    const std::vector<const Channel*>& getMembers() const { return m_members; }

    static const MetaChannel* getByName(const std::string& name);
    // Every meta channel in creation order.
    static const std::vector<const MetaChannel*>& all();

private:
    friend class QBLogCatalog;
    MetaChannel(const std::string& name, std::vector<const Channel*> members, QBLogCatalog& catalog);

    const std::vector<const Channel*> m_members;
};
