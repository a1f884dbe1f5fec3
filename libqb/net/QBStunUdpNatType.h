// The NAT classes that NAT-type detection tells apart. Each carries its connectivity class
// text, the name followed by ":udp", which is what connectivity descriptors hold in their
// second part (see QBMegaUtils.h). Values are static objects, compared by address.
#pragma once

#include <string>

#include "QBEnumeration.h"

namespace QBStun {

class UdpNatType : public QBEnumeration {
public:
    explicit UdpNatType(const std::string& name);

    const std::string& getConnectivityClass() const { return m_connectivityClass; }

    static const UdpNatType UNKNOWN;
    static const UdpNatType FW;
    static const UdpNatType SYMMETRIC;
    static const UdpNatType RSTRSTATIC;
    static const UdpNatType FULLSTATIC;
    static const UdpNatType RSTRCONE;
    static const UdpNatType FULLCONE;

private:
    const std::string m_connectivityClass;
};

}  // namespace QBStun
