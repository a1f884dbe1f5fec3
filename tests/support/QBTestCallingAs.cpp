/*
 * Switches a service's caller for a scope: each constructor saves the current account name before
 * setting the new identity, and the destructor restores it by name.
 */
#include "QBTestCallingAs.h"

#include "QBTestService.h"

namespace qbtest {

CallingAs::CallingAs(Service& service, const std::string& account)
    : m_service(service), m_previous(service.callingAccount()) {
    service.setCallingAccount(account);
}

CallingAs::CallingAs(Service& service, uid_t user, gid_t group)
    : m_service(service), m_previous(service.callingAccount()) {
    service.setCallingUserId(user, group);
}

CallingAs::~CallingAs() {
    m_service.setCallingAccount(m_previous);
}

}  // namespace qbtest
