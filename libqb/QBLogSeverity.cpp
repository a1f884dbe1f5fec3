/*
 * Registers severities in the shared catalog and finds them by id or name. Creation order matters,
 * since it decides the ids and these express rising severity.
 */
#include "QBLogSeverity.h"

#include "QBLogCatalog.h"
#include "QBString.h"

QBLog::Severity::Severity(const std::string& name, const std::string& abbreviation)
    : Severity(name, abbreviation, QBLogCatalog::get()) {}

// The id is the map's size before this severity is added, so the first gets 0 and the third gets
// 2.
QBLog::Severity::Severity(const std::string& name, const std::string& abbreviation, QBLogCatalog& catalog)
    : QBEnumerationWithId<unsigned short>(QBToUpper(name),
                                          static_cast<unsigned short>(catalog.severityMap.size())),
      m_abbr(abbreviation) {
    if (QBAssocContains(catalog.severityMap, toString())) {
        QBLogCatalog::failConstruction("!QBAssocContains(s_stringToSeverityMap, toString())");
    }
    if (m_abbr.size() != S_ABBR_LENGTH) {
        QBLogCatalog::failConstruction("m_abbr.size() == S_ABBR_LENGTH");
    }
    catalog.severityMap.emplace(toString(), this);
    // Map and vector must grow together: byId uses the id as an index into the vector.
    catalog.severities.push_back(this);
}

const QBLog::Severity& QBLog::Severity::byId(QBLogSeverityId id) {
    // An id beyond the registered severities, such as COUNT, makes at() throw.
    return *QBLogCatalog::get().severities.at(static_cast<unsigned>(id));
}

const QBLog::Severity* QBLog::Severity::getByName(const std::string& name) {
    const auto& map = QBLogCatalog::get().severityMap;
    auto it = map.find(name);
    return it == map.end() ? nullptr : it->second;
}

const std::vector<const QBLog::Severity*>& QBLog::Severity::all() {
    return QBLogCatalog::get().severities;
}
