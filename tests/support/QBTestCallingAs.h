// Test helper: the calls a whole-service test makes in a scope come from one account. Made with a
// Service and an account's name, it makes that account the service's calling account
// (Service::setCallingAccount); at the end of the scope the account named before comes back. Owned
// by one test, on its thread; the service outlives it.
#pragma once

#include <string>

namespace qbtest {

class Service;

class CallingAs {
public:
    CallingAs(Service& service, const std::string& account);
    ~CallingAs();
    CallingAs(const CallingAs&) = delete;
    CallingAs& operator=(const CallingAs&) = delete;

private:
    Service& m_service;
    std::string m_previous;
};

}  // namespace qbtest
