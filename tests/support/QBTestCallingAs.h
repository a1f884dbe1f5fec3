// Test helper: the calls a whole-service test makes in a scope come from one account. Made with a
// Service and an account's name, it makes that account the service's calling account
// (Service::setCallingAccount); made with a user id and group, the calls come from a socket of
// that user id, which needs no entry in the account database (Service::setCallingUserId: a
// subordinate id of a user namespace, a rootless container). At the end of the scope the account
// named before comes back. Owned by one test, on its thread; the service outlives it.
#pragma once

#include <sys/types.h>

#include <string>

namespace qbtest {

class Service;

class CallingAs {
public:
    CallingAs(Service& service, const std::string& account);
    CallingAs(Service& service, uid_t user, gid_t group);
    ~CallingAs();
    CallingAs(const CallingAs&) = delete;
    CallingAs& operator=(const CallingAs&) = delete;

private:
    Service& m_service;
    std::string m_previous;
};

}  // namespace qbtest
