/*
 * Turns a delivery result into its display name through a bounds-checked table lookup.
 */
#include "CLITcpDeliveryEvent.h"

const char* QBTCPRName(int result) {
    static const char* const NAMES[] = {"Acknowledged", "Dropped", "Timed Out", "Cleared"};
    if (result < QBTCPR_ACKNOWLEDGED || result > QBTCPR_CLEARED) {
        return "Unknown";
    }
    return NAMES[result];
}
