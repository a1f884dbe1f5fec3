/*
 * Defines the one instance of each download status; the text passed in is what toString returns.
 */
#include "QBControlPlaneProtocol.h"

namespace QBControlPlaneProtocol {
namespace CliCnDlStat {

const StatusValue StatusValue::COMPLETE("COMPLETE");
const StatusValue StatusValue::DISCONNECTED("DISCONNECTED");
const StatusValue StatusValue::DOWNLOADING("DOWNLOADING");
const StatusValue StatusValue::PAUSED("PAUSED");

}  // namespace CliCnDlStat
}  // namespace QBControlPlaneProtocol
