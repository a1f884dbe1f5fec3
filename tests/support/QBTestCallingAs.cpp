#include "QBTestCallingAs.h"

#include "QBTestService.h"

namespace qbtest {

CallingAs::CallingAs(Service& service, const std::string& account)
    : m_service(service), m_previous(service.callingAccount()) {
    service.setCallingAccount(account);
}

CallingAs::~CallingAs() {
    m_service.setCallingAccount(m_previous);
}

}  // namespace qbtest
