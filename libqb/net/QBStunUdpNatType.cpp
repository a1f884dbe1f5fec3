#include "QBStunUdpNatType.h"

namespace QBStun {

UdpNatType::UdpNatType(std::string name) : m_name(std::move(name)), m_connectivityClass(m_name + ":udp") {}

const UdpNatType UdpNatType::UNKNOWN("unknown");
const UdpNatType UdpNatType::FW("fw");
const UdpNatType UdpNatType::SYMMETRIC("symmetric");
const UdpNatType UdpNatType::RSTRSTATIC("rstrstatic");
const UdpNatType UdpNatType::FULLSTATIC("fullstatic");
const UdpNatType UdpNatType::RSTRCONE("rstrcone");
const UdpNatType UdpNatType::FULLCONE("fullcone");

}  // namespace QBStun
