/*
 * Defines the NAT classes and derives each one's connectivity text once, at construction; "fw",
 * for example, gives "fw:udp".
 */
#include "QBStunUdpNatType.h"

namespace QBStun {

UdpNatType::UdpNatType(const std::string& name) : QBEnumeration(name), m_connectivityClass(name + ":udp") {}

const UdpNatType UdpNatType::UNKNOWN("unknown");
const UdpNatType UdpNatType::FW("fw");
const UdpNatType UdpNatType::SYMMETRIC("symmetric");
const UdpNatType UdpNatType::RSTRSTATIC("rstrstatic");
const UdpNatType UdpNatType::FULLSTATIC("fullstatic");
const UdpNatType UdpNatType::RSTRCONE("rstrcone");
const UdpNatType UdpNatType::FULLCONE("fullcone");

}  // namespace QBStun
