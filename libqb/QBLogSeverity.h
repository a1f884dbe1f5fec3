// The four log severities, in order of rising severity: TRACE, INFO, WARN, ERROR.
// Each takes as id the number of severities created before it; names are stored
// upper-cased and looked up exactly.
#pragma once

#include <string>
#include <vector>

#include "QBEnumerationWithId.h"
#include "QBLog.h"

class QBLogCatalog;

class QBLog::Severity : public QBEnumerationWithId<unsigned short> {
public:
    static constexpr size_t S_ABBR_LENGTH = 4;

    // Registers a new severity; a name already taken or an abbreviation that is not
    // 4 characters long ends the process. Severities live until the process exits.
    Severity(const std::string& name, const std::string& abbreviation);

    const std::string& getAbbreviation() const { return m_abbr; }
    QBLogSeverityId severityId() const { return static_cast<QBLogSeverityId>(getId()); }

    static const Severity& byId(QBLogSeverityId id);
    // The severity whose stored (upper-case) name equals name exactly, or null.
    static const Severity* getByName(const std::string& name);
    // Every severity in id order.
    static const std::vector<const Severity*>& all();

private:
    friend class QBLogCatalog;
    Severity(const std::string& name, const std::string& abbreviation, QBLogCatalog& catalog);

    const std::string m_abbr;
};
