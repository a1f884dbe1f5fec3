/*
 * Keeps the first non-null handle in one atomic: the exchange succeeds only from null, so later
 * calls change nothing and readers need no lock.
 */
#include "QBPlatformServiceStatus.h"

#include <atomic>

namespace {

std::atomic<QBServiceStatusHandle> s_serviceStatusHandle{nullptr};

}  // namespace

void QBServiceStatusHandleSet(QBServiceStatusHandle handle) {
    if (handle == nullptr) {
        return;
    }
    QBServiceStatusHandle expected = nullptr;
    s_serviceStatusHandle.compare_exchange_strong(expected, handle);
}

QBServiceStatusHandle QBServiceStatusHandleGet() {
    return s_serviceStatusHandle.load();
}
