// Names of the control plane's protocol used by the runtime library.
#pragma once

#include "QBEnumeration.h"

namespace QBControlPlaneProtocol {
namespace CliCnDlStat {

// The status that a file carries in the download-statistics report.
class StatusValue : public QBEnumeration {
public:
    explicit StatusValue(std::string name) : QBEnumeration(std::move(name)) {}

    static const StatusValue COMPLETE;
    static const StatusValue DISCONNECTED;
    static const StatusValue DOWNLOADING;
    static const StatusValue PAUSED;
};

}  // namespace CliCnDlStat
}  // namespace QBControlPlaneProtocol
