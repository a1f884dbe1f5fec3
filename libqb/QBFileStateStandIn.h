// Stand-in for the named enumeration base and the download-statistics status values until they are
// available; removed then.
#pragma once

#include <string>
#include <utility>

class QBEnumeration {
public:
    explicit QBEnumeration(std::string name) : m_name(std::move(name)) {}
    QBEnumeration(const QBEnumeration&) = delete;
    QBEnumeration& operator=(const QBEnumeration&) = delete;
    virtual ~QBEnumeration() = default;
    const std::string& toString() const { return m_name; }

private:
    const std::string m_name;
};

namespace QBControlPlaneProtocol::CliCnDlStat {
class StatusValue : public QBEnumeration {
public:
    explicit StatusValue(std::string name) : QBEnumeration(std::move(name)) {}
    static const StatusValue COMPLETE;
    static const StatusValue DISCONNECTED;
    static const StatusValue DOWNLOADING;
    static const StatusValue PAUSED;
};
}  // namespace QBControlPlaneProtocol::CliCnDlStat
