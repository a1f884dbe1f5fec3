// How GoogleTest prints a Mega socket's delivery result: "(#seq, RESULT)".
#pragma once

#include <ostream>

#include "CLITcpDeliveryEvent.h"

inline void PrintTo(const CLITcpDeliveryEvent& event, std::ostream* os) {
    *os << "(#" << event.seqNum << ", " << QBTCPRName(event.result) << ")";
}
