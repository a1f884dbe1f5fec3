// Whose rights an act on a path is made with: the download's owner for what the engine does on its
// own, the calling account inside a local API call, the service's own for its cache folder and for
// root; and no act at all where nobody known could make it.
#include "CLIActAsOwner.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <string>

#include <pwd.h>
#include <unistd.h>

#include "../download/CLIDownloadTestSupport.h"
#include "CLICaller.h"
#include "PlatformFsIdentity.h"
#include "QBFileAttributes.h"

namespace {

class CLIActAsOwnerTest : public testing::Test {
protected:
    void SetUp() override {
        const struct passwd* nobody = ::getpwnam("nobody");
        if (nobody != nullptr) {
            m_nobody = nobody->pw_uid;
        }
        const struct passwd* daemon = ::getpwnam("daemon");
        if (daemon != nullptr) {
            m_daemon = daemon->pw_uid;
        }
        if (::geteuid() != 0 || nobody == nullptr || daemon == nullptr) {
            GTEST_SKIP() << "needs root and the accounts nobody and daemon";
        }
    }

    // A user id that no account has.
    static uid_t unusedUid() {
        uid_t uid = 4000000;
        while (::getpwuid(uid) != nullptr) {
            ++uid;
        }
        return uid;
    }

    CLIDownloadTestClient client;
    uid_t m_nobody = 0;
    uid_t m_daemon = 0;
};

TEST_F(CLIActAsOwnerTest, TheIdentityOfAnActFollowsTheOwnerTheCallerAndThePath) {
    enum class Caller { NONE, DAEMON, ROOT, UNKNOWN, NO_ACCOUNT };
    enum class Acts { REFUSED, SERVICE, NOBODY, DAEMON };
    const struct {
        const char* name;
        const char* owner;
        bool inCache;
        Caller caller;
        Acts acts;
    } cases[] = {
        {"no owner, a caller's path", "", false, Caller::NONE, Acts::REFUSED},
        {"no owner, the cache", "", true, Caller::NONE, Acts::SERVICE},
        {"root, a caller's path", "root", false, Caller::NONE, Acts::SERVICE},
        {"nobody, a caller's path", "nobody", false, Caller::NONE, Acts::NOBODY},
        {"nobody, the cache", "nobody", true, Caller::NONE, Acts::SERVICE},
        {"an account that does not exist", "no-such-account-here", false, Caller::NONE, Acts::REFUSED},
        // Inside a call, the calling account's rights, whatever the download's owner.
        {"daemon calling, no owner", "", false, Caller::DAEMON, Acts::DAEMON},
        {"daemon calling, root the owner", "root", false, Caller::DAEMON, Acts::DAEMON},
        {"daemon calling, nobody the owner", "nobody", false, Caller::DAEMON, Acts::DAEMON},
        {"daemon calling, the cache", "nobody", true, Caller::DAEMON, Acts::SERVICE},
        {"root calling, nobody the owner", "nobody", false, Caller::ROOT, Acts::SERVICE},
        {"an unknown caller", "nobody", false, Caller::UNKNOWN, Acts::REFUSED},
        {"an unknown caller, no owner", "", false, Caller::UNKNOWN, Acts::REFUSED},
        {"a caller whose user has no account", "root", false, Caller::NO_ACCOUNT, Acts::REFUSED},
        {"an unknown caller, the cache", "", true, Caller::UNKNOWN, Acts::SERVICE},
    };
    const std::string cache = client.cachePath();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = c.inCache ? cache + "/7/movie.bin" : client.dir.path() + "/user/movie.bin";
        auto record = client.makeRecord(R"({"cid": 7})");
        if (*c.owner != '\0') {
            record->setString(QBFileAttributes::OWNER, c.owner);
        }
        record->setString(QBFileAttributes::PATH, path);
        std::optional<CLICaller> caller;
        switch (c.caller) {
            case Caller::NONE:
                break;
            case Caller::DAEMON:
                caller = CLICaller::ofUser(m_daemon);
                break;
            case Caller::ROOT:
                caller = CLICaller::ofUser(0);
                break;
            case Caller::UNKNOWN:
                caller = CLICaller();
                break;
            case Caller::NO_ACCOUNT:
                caller = CLICaller::ofUser(unusedUid());
                break;
        }
        std::optional<CLICaller::Scope> acting;
        if (caller) {
            acting.emplace(*caller);
        }
        // The same choice from the record and from the owner's name with the cache folder (a
        // record that is gone already).
        for (const bool fromRecord : {true, false}) {
            SCOPED_TRACE(fromRecord ? "from the record" : "from the owner's name");
            errno = 0;
            std::optional<CLIActAsOwner> as;
            if (fromRecord) {
                as.emplace(*record, path);
            } else {
                as.emplace(c.owner, path, cache);
            }
            const uid_t inside = PlatformFsIdentity::currentUser();
            const int code = errno;
            const bool ok = as->ok();
            const bool asOwner = as->asOwner();
            as.reset();
            EXPECT_EQ(PlatformFsIdentity::currentUser(), 0u) << "the thread is itself again";
            switch (c.acts) {
                case Acts::REFUSED:
                    EXPECT_FALSE(ok);
                    EXPECT_EQ(code, EACCES);
                    EXPECT_EQ(inside, 0u) << "no identity taken";
                    break;
                case Acts::SERVICE:
                    EXPECT_TRUE(ok);
                    EXPECT_FALSE(asOwner);
                    EXPECT_EQ(inside, 0u);
                    break;
                case Acts::NOBODY:
                    EXPECT_TRUE(ok);
                    EXPECT_TRUE(asOwner);
                    EXPECT_EQ(inside, m_nobody);
                    break;
                case Acts::DAEMON:
                    EXPECT_TRUE(ok);
                    EXPECT_TRUE(asOwner);
                    EXPECT_EQ(inside, m_daemon);
                    break;
            }
        }
    }
    EXPECT_EQ(CLICaller::current(), nullptr) << "every scope ended";
}

}  // namespace
