/*
 * Keeps an idle Mega connection answering its peer while no source uses it. Each update drains the
 * socket's received payloads through a strict SWITCH parser, discards the delivery events and then
 * looks at the socket state. Every exit goes through the pool's onClose, which calls back into
 * _endConnection and then deletes the object. The version remembered in m_switchVersion decides
 * there whether the socket is offered to a new source or closed.
 */
#include "CLIPconnMegaPeer.h"

#include "ICLIMegaSocket.h"
#include "ICLISourceEngine.h"
#include "QBCheck.h"

namespace {

// SWITCH packet: 255, four bytes 0x99, the type, the version's length L (> 0), the version;
// exactly L + 7 bytes.
constexpr size_t SWITCH_HEAD = 7;
constexpr int SWITCH_REQUEST = 0;
constexpr int SWITCH_ACCEPT = 1;
constexpr int SWITCH_REJECT = 2;

// With the version "abc" L is 3 and the packet must be exactly 10 bytes. The outputs are written
// only on success. The type is not checked here, so the caller must cope with values other than
// the three known ones.
bool parseSwitch(const std::string& packet, int& type, std::string& version) {
    if (packet.size() < SWITCH_HEAD) {
        return false;
    }
    // The bytes are compared as unsigned: where plain char is signed, 0x99 would read as a
    // negative number and never match.
    const auto* bytes = reinterpret_cast<const unsigned char*>(packet.data());
    const size_t length = bytes[6];
    if (bytes[0] != 255 || bytes[1] != 0x99 || bytes[2] != 0x99 || bytes[3] != 0x99 || bytes[4] != 0x99 ||
        length == 0 || packet.size() != SWITCH_HEAD + length) {
        return false;
    }
    type = bytes[5];
    version = packet.substr(SWITCH_HEAD, length);
    return true;
}

}  // namespace

CLIPersistentConnectionPool::PconnMegaPeer::PconnMegaPeer(ICLISourceEngine* dlm, const std::string& masterVersion,
                                                          ICLIMegaSocket* s, CLIPersistentConnectionPool* pool,
                                                          int32_t speed)
    : PconnPeer(dlm, masterVersion, pool, speed), m_socket(s) {
    QBASSERT(CLI_PERSISTENT_CONNECTION_POOL, m_socket);
    m_socket->setOwner(this);
}

CLIPersistentConnectionPool::PconnMegaPeer::~PconnMegaPeer() {
    // After release the pointer is null, so deleting the peer cannot clear the owner that the
    // socket's next holder may have set.
    if (m_socket != nullptr) {
        m_socket->setOwner(nullptr);
    }
}

bool CLIPersistentConnectionPool::PconnMegaPeer::update(bool, bool) {
    std::string packet;
    while (m_socket->recv(packet)) {
        // True means that onClose has already deleted this object, so no member may be touched
        // afterwards.
        if (_onPacket(packet)) {
            return true;
        }
    }
    m_socket->takeEvents();
    if (m_socket->isPastEstab()) {
        m_pool->onClose(this);
        return true;
    }
    return false;
}

ICLIMegaSocket* CLIPersistentConnectionPool::PconnMegaPeer::release() {
    ICLIMegaSocket* s = m_socket;
    if (s != nullptr) {
        s->setOwner(nullptr);
    }
    m_socket = nullptr;
    return s;
}

bool CLIPersistentConnectionPool::PconnMegaPeer::_onPacket(const std::string& packet) {
    int type = -1;
    std::string version;
    if (!parseSwitch(packet, type, version)) {
        return false;
    }
    if (type == SWITCH_REQUEST) {
        if (m_dlm->validateSourceSwitch(version, true, m_key)) {
            QBLOG(CLI_PERSISTENT_CONNECTION_POOL, INFO, "Switching pooled Fennic connection to version '", version,
                  "' (master version '", m_key, "')");
            // Must be set before onClose, because _endConnection reads it to choose between
            // handing over and closing.
            m_switchVersion = version;
            m_pool->onClose(this);
            return true;
        }
        QBLOG(CLI_PERSISTENT_CONNECTION_POOL, INFO, "Not switching pooled Fennic connection to version '", version,
              "' (master version '", m_key, "').");
        m_dlm->sendFennicSWITCH(version, m_socket, SWITCH_REJECT);
    } else if (type == SWITCH_ACCEPT) {
        QBLOG(CLI_PERSISTENT_CONNECTION_POOL, INFO, "Pooled connection received a SWITCH accept with version '",
              version, "', sending rejection (master version '", m_key, "').");
        m_dlm->sendFennicSWITCH(version, m_socket, SWITCH_REJECT);
    }
    return false;
}

void CLIPersistentConnectionPool::PconnMegaPeer::_endConnection() {
    const std::string switchVersion = m_switchVersion;
    ICLISourceEngine* dlm = m_dlm;
    ICLIMegaSocket* s = release();
    if (s == nullptr) {
        return;
    }
    // An empty version means eviction, pruning, pool shutdown or a broken connection. When the
    // engine returns false the socket is still ours and is closed below.
    if (!switchVersion.empty() && dlm->switchFennicSource(switchVersion, m_key, s)) {
        return;
    }
    dlm->closeMegaSocket(s);
}
