// Incoming peers and help-connect: the control plane's CN_CLI_HELPCONNECT and
// CN_CLI_MEGAHELPCONNECT, the engine's verdict on the first message of an incoming connection
// (CONNECT, HELPCONNECT) with its status texts, the late help-connect that goes to another
// fragment or to the pool, the Mega connectivity warning, and real connections accepted on the
// engine's QBP port on 127.0.0.1.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../../libqb/net/QBNetWaitTestPeers.h"
#include "CLIConfig.h"
#include "CLIDownloadManager.h"
#include "CLIDownloadManagerFile.h"
#include "CLIDownloadManagerTestSupport.h"
#include "CLIFileAttributes.h"
#include "CLIGlobalData.h"
#include "CLIPersistentConnectionPool.h"
#include "CLIQBPSource.h"
#include "CLISourceTestSupport.h"
#include "CLIUnauthenticatedPeer.h"
#include "QBData.h"
#include "QBLogCapture.h"
#include "QBNetEventSet.h"
#include "QBNetTcpPort.h"
#include "QBTestLoopback.h"
#include "QBTimeTestClock.h"

namespace {

using Members = std::map<std::string, std::string>;

// Makes a JSON string value by adding the quotes and nothing else. The text is not escaped, so it
// must hold no quote or backslash itself.
std::string quoted(const std::string& text) {
    return "\"" + text + "\"";
}

// Keep the letters in lower case: the "upper-case GUID" case spells the same digits in capitals
// and expects a refusal.
const std::string USER = "00112233445566778899aabbccddeeff";
// 40 hex digits. The cases derive a 39-digit hash from it with substr(1) and spell it out in
// capitals as a literal, so a change here has to be made there too.
const std::string HASH_HEX = "0123456789abcdef0123456789abcdef01234567";
// Well formed but carried by no record, so a refusal for it comes from the lookup and not from the
// check of the hash's form.
const std::string OTHER_HASH = "89abcdef0123456789abcdef0123456789abcdef";
const std::string URL = "http://127.0.0.1/a.bin";
// The key under which the engine's table holds the File: customer id, colon, URL. It has to agree
// with the cid and url that shared() puts in its record, since cases compare it with logged keys
// and add a File under it directly.
const std::string KEY = "7:" + URL;

// An engine (started, offline) with helpers for the records, open Files and connections the
// cases need. Every case gets its own, so that no source or pooled connection of one case is
// seen by the next.
class AcceptRig : public CLIEngineFixture {
public:
    AcceptRig() { start(); }

    // A complete record of customer 7 with the hash and version v1 of stream m1; the members
    // given (JSON values) replace those, an empty value leaves the member out.
    std::shared_ptr<CLIFileAttributes> shared(const Members& changes = {}) {
        // The values are raw JSON text: numbers stand bare, strings go through quoted(). A value
        // given without quotes, such as COMPLETE, would make the record malformed.
        Members members = {{"cid", "7"},
                           {"url", quoted(URL)},
                           {"status", quoted("COMPLETE")},
                           {"hash", quoted(HASH_HEX)},
                           {"integrityVersion", quoted("v1")},
                           {"integrityMasterVersion", quoted("m1")},
                           {"size", "1048576"},
                           {"progress", "1048576"},
                           {"path", quoted(client.dir.path() + "/a.bin")}};
        // Assignment by name both replaces and adds: {"progress", "262143"} overrides the default
        // above, while {"hashBlockSize", "262144"} becomes a new member.
        for (const auto& [name, value] : changes) {
            members[name] = value;
        }
        // The first member kept opens the object and later ones are preceded by a comma, so
        // leaving out a member never leaves a stray comma. With the defaults the text starts
        // {"cid": 7, "hash": "0123..., in the map's name order. At least one member has to keep a
        // value, as the opening brace comes with it.
        std::string json;
        for (const auto& [name, value] : members) {
            if (!value.empty()) {
                json += (json.empty() ? "{" : ", ") + quoted(name) + ": " + value;
            }
        }
        return addRecord(json + "}");
    }
    // An open File over the record, as the engine's table holds it.
    CLIEngineFakeFile* open(const std::shared_ptr<CLIFileAttributes>& record) {
        auto file = std::make_unique<CLIEngineFakeFile>(client, engine, record);
        // Taken before the move, which leaves the unique_ptr empty. The File belongs to the engine
        // afterwards, so callers may use the pointer only while the engine keeps the File.
        CLIEngineFakeFile* raw = file.get();
        EXPECT_TRUE(engine.addFile(record->getKey(), std::move(file)));
        return raw;
    }

    // An accepted message leaves the status empty and a refused one fills it. The tests compare
    // both members, so that a refusal without a text or an acceptance with one is noticed.
    struct Verdict {
        bool accepted = false;
        std::string status;
    };
    // The engine's verdict on a first message (head without its empty line) that arrived on a
    // fresh loopback connection; an accepted socket is the engine's from then on.
    Verdict judge(const std::string& head, bool help) {
        QBData request;
        // The lines in head already end in CRLF, so the CRLF added here is the empty line that
        // completes the message. Callers must not add it themselves.
        EXPECT_GT(request.deserialize(head + "\r\n", false), 0u) << head;
        auto pair = std::make_unique<qbtest::ConnectedPair>();
        EXPECT_TRUE(pair->ready());
        Verdict verdict;
        {
            // The engine's accept methods are called with its lock held. The inner block releases
            // the lock before the pair is dealt with.
            QBSynchronizedLock lock(engine);
            verdict.accepted = help ? engine.acceptHELPCONNECT(request, pair->ns, verdict.status)
                                    : engine.acceptCONNECT(request, pair->ns, verdict.status);
        }
        if (verdict.accepted) {
            // Drops the pair's hold on the socket, which leaves the engine as its one owner.
            pair->ns = nullptr;
        }
        // Stored whether accepted or refused, so the peer's end lives as long as the rig. Were the
        // pair destroyed here, a source just made from it would lose its other side before the
        // test looks at it.
        m_pairs.push_back(std::move(pair));
        return verdict;
    }

    // Calls the handler directly under the engine's lock instead of posting the message and
    // running a pass, so the outcome is in the log as soon as this returns. The method name picks
    // the handler: CN_CLI_HELPCONNECT does not end with the longer Mega name and takes the second
    // branch.
    void command(QBData message) {
        QBSynchronizedLock lock(engine);
        if (QBEndsWithI(message.getMethod(), "CN_CLI_MEGAHELPCONNECT")) {
            engine._onMEGAHELPCONNECT(message);
        } else {
            engine._onHELPCONNECT(message);
        }
    }

    // The argument's type picks between the two overloads, so numbers are written as 2.0 or 50.0.
    // A plain 2 converts equally well to double and to bool, and the call would not compile.
    void setConfig(const CLIConfig::Key& key, double value) {
        client.configuration.setDouble(key.toString(), value);
    }
    void setConfig(const CLIConfig::Key& key, bool value) {
        client.configuration.setBool(key.toString(), value);
    }

private:
    // Members of this class are destroyed before its base, so these pairs go before the engine
    // that the base holds.
    std::vector<std::unique_ptr<qbtest::ConnectedPair>> m_pairs;
};

using RigSetup = std::function<void(AcceptRig&)>;

// The log belongs to the whole test while most tables build a new AcceptRig for each case. Loops
// that check the log therefore clear it first, or a line from the previous case could satisfy the
// next one.
class CLIPeerAcceptTest : public ::testing::Test {
protected:
    // Declared before the capture, so the channels are switched on by the time it starts. The
    // expected lines come from the engine, its Files and the pool; dropping a channel here can
    // make checks fail although the behaviour is right.
    CLIVerboseChannels verbose{
        "CLI_DOWNLOAD_MANAGER CLI_DOWNLOAD_MANAGER_FILE CLI_PERSISTENT_CONNECTION_POOL"};
    QBLogCapture log;
};

// The headers of a message, one "Name:value" line each.
std::string lines(const std::vector<std::string>& headers) {
    // The empty line that ends a message is left to the caller: judge() adds it, while
    // helpConnect() and the tests that write to a real socket append it on their own.
    std::string text;
    for (const std::string& header : headers) {
        text += header + "\r\n";
    }
    return text;
}

QBData helpConnect(const std::vector<std::string>& headers, bool mega) {
    QBData message;
    const std::string head = std::string("QBP/1.0 ") +
                             (mega ? "CN_CLI_MEGAHELPCONNECT" : "CN_CLI_HELPCONNECT") + "\r\n" +
                             lines(headers) + "\r\n";
    EXPECT_GT(message.deserialize(head, false), 0u);
    return message;
}

// ---- The control plane's help-connect commands ----

TEST_F(CLIPeerAcceptTest, HelpConnectCommandsCheckEveryFieldAtItsBounds) {
    struct Case {
        const char* name;
        bool mega;
        std::vector<std::string> headers;
        // Matched as a substring, so a case may give just the telling part, such as "with invalid
        // CID '7x'".
        std::string logged;  // the line that tells the outcome
        bool started;        // the File was asked to connect to the peer over TCP
    };
    const std::string user = "User:" + USER;
    const std::string hash = "Hash:" + HASH_HEX;
    const std::string tcp = "Address:g(lan:qbp:127.0.0.1:4000)";
    const std::string udp = "Address:g(lan:udp:127.0.0.1:4000)";
    // Stops right before the port, so that a case can append its own, as in done + "65535)'.", or
    // leave the port unchecked.
    const std::string done =
        "Successfully processed CN_CLI_HELPCONNECT for '" + URL + "' from '" + USER + "(TCP4:127.0.0.1:";
    // Ends in "token#" for the same purpose: the cases append the token they sent and " OK".
    const std::string megaDone =
        "Processed CN_CLI_MEGAHELPCONNECT for '" + URL + "' from 'g(lan:udp:127.0.0.1:4000)' with token#";
    // Each bound is tried on both sides: customer ids 1 and 1073741824 pass while 0 and 1073741825
    // do not, port 65535 passes and 65536 does not, tokens 0 and 65535 pass while -1 and 65536 do
    // not. Customer id 1 succeeds although the record is customer 7's, because this command finds
    // the record by its hash. With NoQbmdMode the version takes the hash's place, and customer id
    // 0 is let through.
    const std::vector<Case> cases = {
        {"valid", false, {"CustomerId:7", hash, user, tcp}, done + "4000)'.", true},
        {"customer id 1", false, {"CustomerId:1", hash, user, tcp}, done, true},
        {"customer id 1073741824", false, {"CustomerId:1073741824", hash, user, tcp}, done, true},
        {"customer id 0",
         false,
         {"CustomerId:0", hash, user, tcp},
         "Received CN_CLI_HELPCONNECT with invalid CID '0', ignoring: QBP/1.0 CN_CLI_HELPCONNECT",
         false},
        {"customer id 1073741825",
         false,
         {"CustomerId:1073741825", hash, user, tcp},
         "with invalid CID '1073741825'",
         false},
        {"customer id with a tail",
         false,
         {"CustomerId:7x", hash, user, tcp},
         "with invalid CID '7x'",
         false},
        {"no customer id", false, {hash, user, tcp}, "with invalid CID ''", false},
        {"hash too short",
         false,
         {"CustomerId:7", "Hash:" + HASH_HEX.substr(1), user, tcp},
         "Received CN_CLI_HELPCONNECT with invalid hash '" + HASH_HEX.substr(1) + "', ignoring: ",
         false},
        {"hash in upper case",
         false,
         {"CustomerId:7", "Hash:0123456789ABCDEF0123456789ABCDEF01234567", user, tcp},
         done,
         true},
        {"unknown hash",
         false,
         {"CustomerId:7", "Hash:" + OTHER_HASH, user, tcp},
         "Received CN_CLI_HELPCONNECT for hash '" + OTHER_HASH +
             "', for which we have no CLIFileAttributes, ignoring.",
         false},
        {"upper-case GUID",
         false,
         {"CustomerId:7", hash, "User:00112233445566778899AABBCCDDEEFF", tcp},
         "Received CN_CLI_HELPCONNECT with invalid user '00112233445566778899AABBCCDDEEFF', ignoring.",
         false},
        {"no GUID", false, {"CustomerId:7", hash, tcp}, "with invalid user ''", false},
        {"port 0",
         false,
         {"CustomerId:7", hash, user, "Address:g(lan:qbp:127.0.0.1:0)"},
         "Received CN_CLI_HELPCONNECT with invalid port '0', ignoring: ",
         false},
        {"port 65535",
         false,
         {"CustomerId:7", hash, user, "Address:g(lan:qbp:127.0.0.1:65535)"},
         done + "65535)'.",
         true},
        {"port 65536",
         false,
         {"CustomerId:7", hash, user, "Address:g(lan:qbp:127.0.0.1:65536)"},
         "with invalid port '65536'",
         false},
        {"host not an address",
         false,
         {"CustomerId:7", hash, user, "Address:g(lan:qbp:localhost:4000)"},
         "Received CN_CLI_HELPCONNECT with invalid IP 'localhost', ignoring: ",
         false},
        {"no qbmd: fragment names the version",
         false,
         {"NoQbmdMode:true", "FragmentId:v1", "CustomerId:0", user, tcp},
         done,
         true},
        {"no qbmd: empty fragment falls back to the hash",
         false,
         {"NoQbmdMode:true", "FragmentId:", "Hash:v1", "CustomerId:0", user, tcp},
         done,
         true},
        {"no qbmd: unknown version",
         false,
         {"NoQbmdMode:1", "FragmentId:v9", hash, user, tcp},
         "Received CN_CLI_HELPCONNECT for version 'v9', for which we have no CLIFileAttributes, ignoring.",
         false},
        {"mega token 0", true, {"CustomerId:7", hash, udp, "Token:0"}, megaDone + "0 OK", false},
        {"mega token 65535", true, {"CustomerId:7", hash, udp, "Token:65535"}, megaDone + "65535 OK", false},
        {"mega token 65536",
         true,
         {"CustomerId:7", hash, udp, "Token:65536"},
         "Received CN_CLI_MEGAHELPCONNECT with invalid token '65536', ignoring: ",
         false},
        {"mega token negative",
         true,
         {"CustomerId:7", hash, udp, "Token:-1"},
         "with invalid token '-1'",
         false},
        {"mega without token", true, {"CustomerId:7", hash, udp}, "with invalid token ''", false},
        {"mega address of TCP shape",
         true,
         {"CustomerId:7", hash, "Address:g(lan:qbp:127.0.0.1:4000:x)", "Token:1"},
         "Received CN_CLI_MEGAHELPCONNECT with invalid address 'g(lan:qbp:127.0.0.1:4000:x)', ignoring: ",
         false},
        {"mega customer id 0",
         true,
         {"CustomerId:0", hash, udp, "Token:1"},
         "Received CN_CLI_MEGAHELPCONNECT with invalid CID '0'",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        AcceptRig rig;
        // The File is open in every case, so a refusal is due to the fields of the command and not
        // to a File that is absent.
        rig.open(rig.shared());
        rig.command(helpConnect(c.headers, c.mega));
        EXPECT_TRUE(log.contains(c.logged)) << c.logged;
        // Compared both ways: a refused command must also not have started a connection. The Mega
        // cases expect false even when processed, since this line tells of a TCP connection.
        EXPECT_EQ(log.contains("Opening HELPCONNECT to '" + USER + "(TCP4:127.0.0.1:"), c.started);
    }
}

TEST_F(CLIPeerAcceptTest, MegaHelpConnectStopsAtTheFennicShareLimit) {
    struct Case {
        int64_t current;
        bool processed;
    };
    // With a limit of 2, a count of 2 is already refused, as is 3, and 1 is still processed: the
    // limit is reached when the count equals it.
    for (const Case c : {Case{2, false}, Case{3, false}, Case{1, true}}) {
        log.clear();
        AcceptRig rig;
        rig.open(rig.shared());
        rig.setConfig(CLIConfig::MaxFennicShares, 2.0);
        // Written straight into the global data, so the limit can be met without creating real
        // sources. It has to be in place before the command is handled.
        rig.client.globalData.setInt64(CLIGlobalData::CURRENT_FENNIC_SOURCES, c.current);
        rig.command(helpConnect(
            {"CustomerId:7", "Hash:" + HASH_HEX, "Address:g(lan:udp:127.0.0.1:4000)", "Token:3"}, true));
        EXPECT_EQ(log.contains("Already have max number of Fennic sources: " + std::to_string(c.current) +
                               " max: 2. Ignoring."),
                  !c.processed)
            << c.current;
        // The opposite of the check above, so a command must be either refused with the warning or
        // processed, and not both or neither.
        EXPECT_EQ(log.contains("with token#3 OK"), c.processed) << c.current;
    }
}

// The share checks, as the control plane's help-connect and a peer's CONNECT meet them.
TEST_F(CLIPeerAcceptTest, ShareChecksRefuseHelpConnectAndConnectAlike) {
    // One row holds the outcome for both ways in, because they do not always agree: with less than
    // one hash block downloaded the help-connect is refused while the CONNECT is accepted.
    struct Case {
        const char* name;
        Members members;
        RigSetup setup;
        std::string helpConnectWarning;  // empty: processed
        std::string connectStatus;       // empty: accepted
    };
    const std::string prefix = "Received CN_CLI_HELPCONNECT for '" + URL + "' but ";
    // The numbers sit at the edges. Progress 262143 is one byte short of a 262144-byte hash block,
    // so there is nothing to share, and 262144 is enough. With a ratio of 1 and 1048576 bytes in
    // the record, peersent 1048576 counts as exceeded and 1048575 does not.
    const std::vector<Case> cases = {
        {"shareable", {}, nullptr, "", ""},
        {"nothing downloaded yet",
         {{"status", quoted("DOWNLOADING")}, {"progress", "262143"}, {"hashBlockSize", "262144"}},
         nullptr,
         prefix + "we don't have anything to share, ignoring: QBP/1.0 CN_CLI_HELPCONNECT",
         ""},
        {"one hash block downloaded",
         {{"status", quoted("DOWNLOADING")}, {"progress", "262144"}, {"hashBlockSize", "262144"}},
         nullptr,
         "",
         ""},
        {"ratio exceeded",
         {{"peersent", "1048576"}},
         [](AcceptRig& rig) { rig.client.globalData.setInt64(CLIGlobalData::USER_SETTING_PEER_RATIO, 1); },
         prefix + "our peer UL/DL ratio is currently exceeded.",
         "peer UL/DL ratio exceeded"},
        {"ratio not reached",
         {{"peersent", "1048575"}},
         [](AcceptRig& rig) { rig.client.globalData.setInt64(CLIGlobalData::USER_SETTING_PEER_RATIO, 1); },
         "",
         ""},
        {"dontShare", {{"dontShare", "true"}}, nullptr, prefix + "'dontshare' is set.", "dontshare is set"},
        {"uploads paused",
         {},
         [](AcceptRig& rig) {
             // The value -1 already counts as paused, on both ways in.
             rig.client.globalData.setInt64(CLIGlobalData::USER_SETTING_UPLOADS_PAUSED_UNTIL_TIME, -1);
         },
         prefix + "uploads are paused per the user.",
         "uploads paused by user"},
    };
    // Parsed once for all cases. command() takes its message by value, so each run works on a copy
    // of its own.
    const QBData command = helpConnect(
        {"CustomerId:7", "Hash:" + HASH_HEX, "User:" + USER, "Address:g(lan:qbp:127.0.0.1:4000)"}, false);
    // Has no closing empty line, because judge() adds it.
    const std::string connect =
        "QBP/1.0 CLI_CLI_CONNECT\r\n" +
        lines({"User:" + USER, "CustomerId:7", "Url:" + URL, "FileSize:1048576WD", "Hash:" + HASH_HEX});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each way in gets a fresh rig and a cleared log; otherwise the source or connection left
        // by the first run could change what the second one sees.
        for (const bool viaConnect : {false, true}) {
            log.clear();
            AcceptRig rig;
            if (c.setup) {
                // Runs before the File is opened and before the request, so the limits and
                // settings are in force for both.
                c.setup(rig);
            }
            CLIEngineFakeFile* file = rig.open(rig.shared(c.members));
            if (viaConnect) {
                const AcceptRig::Verdict verdict = rig.judge(connect, false);
                EXPECT_EQ(verdict.accepted, c.connectStatus.empty());
                EXPECT_EQ(verdict.status, c.connectStatus);
            } else {
                rig.command(command);
                if (c.helpConnectWarning.empty()) {
                    EXPECT_TRUE(log.contains("Successfully processed CN_CLI_HELPCONNECT"));
                } else {
                    EXPECT_TRUE(log.contains(c.helpConnectWarning)) << c.helpConnectWarning;
                }
            }
            if (viaConnect) {
                // Looks at the File itself as well as the verdict: an accepted CONNECT must have
                // become exactly one source, and a refused one must have left none behind.
                EXPECT_EQ(file->getQbpSources().size(), c.connectStatus.empty() ? 1u : 0u);
            } else {
                // The help-connect is judged by the attempt to connect, as here the engine is the
                // side that opens the connection.
                EXPECT_EQ(log.contains("Opening HELPCONNECT to '"), c.helpConnectWarning.empty());
            }
        }
    }
}

// ---- CONNECT: a peer that wants to download from us ----

TEST_F(CLIPeerAcceptTest, ConnectIsRefusedWithTheStatusOfTheFirstFailingCheck) {
    const std::string user = "User:" + USER;
    const std::string cid = "CustomerId:7";
    const std::string url = "Url:" + URL;
    const std::string size = "FileSize:1048576WD";
    const std::string hash = "Hash:" + HASH_HEX;
    // Two active shares with a limit of two: the limit itself is refused. The setup below has one
    // share and still passes, which pins the comparison from both sides.
    const RigSetup atLimit = [](AcceptRig& rig) {
        rig.setConfig(CLIConfig::maxqbpshares, 2.0);
        rig.client.globalData.setInt64(CLIGlobalData::CURRENT_QBP_SOURCES, 2);
    };
    const RigSetup belowLimit = [](AcceptRig& rig) {
        rig.setConfig(CLIConfig::maxqbpshares, 2.0);
        rig.client.globalData.setInt64(CLIGlobalData::CURRENT_QBP_SOURCES, 1);
    };
    struct Case {
        const char* name;
        std::vector<std::string> headers;
        RigSetup setup;
        std::string status;  // empty: accepted
    };
    // The rows follow the order of the checks: User, CustomerId, Url, then Hash or FileId, the
    // share limit, the lookup and last the customer. An empty request fails several of them but is
    // answered with "missing User". The limit row asks for an unknown hash on purpose: were the
    // lookup done first, the status would name the hash instead. The customer is compared only for
    // a request by hash; customer 8 gets customer 7's file by file id.
    const std::vector<Case> cases = {
        {"nothing", {}, nullptr, "missing User"},
        {"empty User", {"User:", cid, url, size, hash}, nullptr, "missing User"},
        {"no CustomerId", {user, url, size, hash}, nullptr, "missing CustomerId"},
        {"no Url", {user, cid, size, hash}, nullptr, "missing URL"},
        {"neither Hash nor FileId", {user, cid, url, size}, nullptr, "missing Hash or FileId"},
        {"empty FileId", {user, cid, url, size, "FileId:"}, nullptr, "missing Hash or FileId"},
        {"empty Hash", {user, cid, url, size, "Hash:"}, nullptr, "missing Hash or FileId"},
        {"both", {user, cid, url, size, hash, "FileId:v1"}, nullptr, "both Hash and FileId set"},
        {"share limit reached, before the lookup",
         {user, cid, url, size, "Hash:" + OTHER_HASH},
         atLimit,
         "have max number of active shares already"},
        {"one share below the limit", {user, cid, url, size, hash}, belowLimit, ""},
        {"unknown file id",
         {user, cid, url, size, "FileId:v9"},
         nullptr,
         "we don't have a file with file id 'v9'"},
        {"unknown hash",
         {user, cid, url, size, "Hash:" + OTHER_HASH},
         nullptr,
         "we don't have a file with hash '" + OTHER_HASH + "'"},
        {"another customer's file by hash",
         {user, "CustomerId:8", url, size, hash},
         nullptr,
         "we have a file, but expected cid 7 and got 8"},
        {"another customer id by file id: no customer check",
         {user, "CustomerId:8", url, size, "FileId:v1"},
         nullptr,
         ""},
        {"hash in upper case",
         {user, cid, url, size, "Hash:0123456789ABCDEF0123456789ABCDEF01234567"},
         nullptr,
         ""},
        {"by hash", {user, cid, url, size, hash}, nullptr, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AcceptRig rig;
        if (c.setup) {
            c.setup(rig);
        }
        // Open in every case, so refusals such as "we don't have a file" depend on the id sent and
        // not on a File that is absent.
        CLIEngineFakeFile* file = rig.open(rig.shared());
        const AcceptRig::Verdict verdict = rig.judge("QBP/1.0 CLI_CLI_CONNECT\r\n" + lines(c.headers), false);
        EXPECT_EQ(verdict.status, c.status);
        EXPECT_EQ(verdict.accepted, c.status.empty());
        // An ASSERT and not an EXPECT, because front() below must not be called on an empty list.
        ASSERT_EQ(file->getQbpSources().size(), c.status.empty() ? 1u : 0u);
        if (c.status.empty()) {
            // The peer asked for our data, so the source has to run in the upload direction. A
            // help-connect to a downloading File gives the other direction.
            EXPECT_TRUE(file->getQbpSources().front()->isUploading());
        }
    }
}

TEST_F(CLIPeerAcceptTest, ShareRequestIsLoggedAndNeedsItsFileOpen) {
    AcceptRig rig;
    // Adds the record without opening a File for it. The lookup by file id therefore succeeds, and
    // the request fails only at the later step of opening the File.
    rig.shared();
    // No File is open: the share opens one. This record's data file is missing, so it cannot.
    const AcceptRig::Verdict verdict =
        rig.judge("QBP/1.0 CLI_CLI_CONNECT\r\n" +
                      lines({"User:" + USER, "CustomerId:7", "Url:" + URL, "FileSize:1048576", "FileId:v1"}),
                  false);
    EXPECT_FALSE(verdict.accepted);
    EXPECT_EQ(verdict.status, "could not open file");
    EXPECT_TRUE(log.contains("Received share request #1 of 40 from '" + USER + "(TCP4:127.0.0.1:"));
    // FileSize:1048576 has no WD suffix and is logged as wrapped=no. The second request below ends
    // in "wd" and gives wrapped=yes, so the suffix counts in lower case too.
    EXPECT_TRUE(log.contains("' for '" + KEY + "' from '" + USER + "' (wrapped=no)"));
    // The failed attempt must not leave a half-opened File in the engine's table.
    EXPECT_EQ(rig.engine.getFileCount(), 0u);

    // The log is not cleared for this second rig. That works because the texts checked below,
    // wrapped=yes and "Found file", belong to this request: the first one was wrapped=no.
    AcceptRig other;
    other.open(other.shared());
    // The size sent is 5 while the record says 1048576, and the request is accepted all the same:
    // a differing size is no ground for refusal here.
    EXPECT_TRUE(
        other
            .judge("QBP/1.0 CLI_CLI_CONNECT\r\n" + lines({"User:" + USER, "CustomerId:7", "Url:" + URL,
                                                          "FileSize:5wd", "Hash:" + HASH_HEX}),
                   false)
            .accepted);
    EXPECT_TRUE(log.contains("(wrapped=yes)"));
    EXPECT_TRUE(log.contains("Found file '" + KEY + " ' with hash '" + HASH_HEX +
                             "' to satisfy request for '" + KEY + "' from '" + USER + "'"));
}

// ---- HELPCONNECT: a peer the control plane sent to help our download ----

TEST_F(CLIPeerAcceptTest, HelpConnectGoesToTheOpenFileOrIsRefused) {
    // The message is an AUTH_STATUS, the kind a peer sends as an answer, though here it opens an
    // incoming connection. Customer id and URL select the File; the id line that each case appends
    // must then match the File's record.
    const std::string head = "QBP/1.0 AUTH_STATUS\r\nStatus:Authorized\r\nUser:" + USER +
                             "\r\nCustomerId:7\r\nUrl:" + URL + "\r\n";
    const RigSetup openFile = [](AcceptRig& rig) { rig.open(rig.shared()); };
    struct Case {
        const char* name;
        std::string id;  // the Hash or FileId line
        RigSetup setup;
        std::string status;  // empty: accepted
    };
    // A mismatch is reported with both values, which shows that the File was found first and its
    // id compared afterwards. File ids match regardless of case: V1 is taken for v1.
    const std::vector<Case> cases = {
        {"by file id", "FileId:v1", openFile, ""},
        {"file id in another case", "FileId:V1", openFile, ""},
        {"by hash", "Hash:" + HASH_HEX, openFile, ""},
        {"file id mismatch", "FileId:v2", openFile, "fileId mismatch: expecting 'v1', supplied 'v2'"},
        {"hash mismatch", "Hash:" + OTHER_HASH, openFile,
         "hash mismatch: expecting '" + HASH_HEX + "', supplied '" + OTHER_HASH + "'"},
        {"empty file id", "FileId:", openFile, "missing Hash or FileId"},
        {"open File without a record", "FileId:v1",
         [](AcceptRig& rig) {
             // Made with makeRecord and not added through addRecord as shared() does. The File is
             // thus open under KEY while the engine's own search for the record finds nothing,
             // which is the state this status reports.
             auto record =
                 rig.client.makeRecord(R"({"cid": 7, "url": ")" + URL + R"(", "status": "DOWNLOADING"})");
             EXPECT_TRUE(rig.engine.addFile(
                 KEY, std::make_unique<CLIEngineFakeFile>(rig.client, rig.engine, record)));
         },
         "Couldn't get FileAttributes for " + KEY},
        {"no File, no record", "FileId:v1", nullptr, "didn't request HELPCONNECT"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        AcceptRig rig;
        // The last case has no setup: neither File nor record exists, and the engine answers that
        // it never asked for help.
        if (c.setup) {
            c.setup(rig);
        }
        const AcceptRig::Verdict verdict = rig.judge(head + c.id + "\r\n", true);
        EXPECT_EQ(verdict.status, c.status);
        EXPECT_EQ(verdict.accepted, c.status.empty());
        if (c.status.empty()) {
            EXPECT_TRUE(log.contains("Received HELPCONNECT from '" + USER + "(TCP4:127.0.0.1:"));
            EXPECT_TRUE(log.contains("', adding to file for '" + KEY + "'"));
        }
    }
}

TEST_F(CLIPeerAcceptTest, HelpConnectMakesADownloadingSourceOnAFileWithAScheduler) {
    AcceptRig rig;
    // Status and progress are overridden because shared() describes a complete file, which would
    // have nothing left to download.
    CLIEngineFakeFile* file = rig.open(rig.shared({{"status", quoted("DOWNLOADING")}, {"progress", "0"}}));
    // Has to come before the request: the File needs its scheduler at the moment the connection
    // arrives to make a downloading source of it.
    file->createContigutron();
    ASSERT_NE(file->getContigutron(), nullptr);
    const AcceptRig::Verdict verdict =
        rig.judge("QBP/1.0 AUTH_STATUS\r\nStatus:Authorized\r\n" +
                      lines({"User:" + USER, "CustomerId:7", "Url:" + URL, "FileId:v1"}),
                  true);
    EXPECT_TRUE(verdict.accepted);
    ASSERT_EQ(file->getQbpSources().size(), 1u);
    // The peer came to help our download, so the direction is the reverse of the one a CONNECT
    // leads to.
    EXPECT_FALSE(file->getQbpSources().front()->isUploading());
}

TEST_F(CLIPeerAcceptTest, HelpConnectToAFileInSimpleModeIsClosed) {
    AcceptRig rig;
    rig.open(rig.shared({{"status", quoted("DOWNLOADING")}, {"simpleDownloadMechanism", "true"}}));
    // Uses a pair of its own instead of judge(), because the test has to watch the peer's end
    // after the verdict, and judge() keeps its pairs to itself.
    qbtest::ConnectedPair pair;
    ASSERT_TRUE(pair.ready());
    QBData request;
    ASSERT_GT(
        request.deserialize("QBP/1.0 AUTH_STATUS\r\nStatus:Authorized\r\n" +
                                lines({"User:" + USER, "CustomerId:7", "Url:" + URL, "FileId:v1"}) + "\r\n",
                            false),
        0u);
    std::string status;
    {
        QBSynchronizedLock lock(rig.engine);
        // Accepting and keeping are separate steps: the engine says yes to the message here, and
        // the connection ends only in the pass that follows.
        ASSERT_TRUE(rig.engine.acceptHELPCONNECT(request, pair.ns, status));
    }
    pair.ns = nullptr;  // the engine's now
    rig.pass();
    // The File does not keep it, so the pass closes it: the peer sees the end at once.
    ASSERT_TRUE(qbtest::waitFor(pair.peer, POLLIN, 5000));
    char byte = 0;
    // A result of 0 is the orderly end of the stream. Data would give 1 and an error -1, so the
    // check also rules out that something was sent before the close.
    EXPECT_EQ(::recv(pair.peer, &byte, 1, 0), 0);
}

// A HELPCONNECT for a fragment of a stream that is no longer open.
TEST_F(CLIPeerAcceptTest, LateHelpConnectGoesToTheDownloadingFragmentOrThePool) {
    // Names the fragment v1 of a.bin, whose record is complete and which has no open File in any
    // case below. The engine therefore has to look for another fragment by master version.
    const std::string head = "QBP/1.0 AUTH_STATUS\r\nStatus:Authorized\r\n" +
                             lines({"User:" + USER, "CustomerId:7", "Url:" + URL, "FileId:v1"});
    const std::string url2 = "http://127.0.0.1/b.bin";
    // The next fragment of stream m1, downloading; open when asked.
    const auto nextFragment = [url2](AcceptRig& rig, bool open) {
        // The new fragment has its own URL and version v2 but the master version m1 of shared()'s
        // record, and that common value is what links the two. When it is not opened the result is
        // null, and the test skips its checks on the fragment's File.
        auto record = rig.addRecord(R"({"cid": 7, "url": ")" + url2 +
                                    R"(", "status": "DOWNLOADING", "integrityVersion": "v2",
                                        "integrityMasterVersion": "m1", "size": 1048576})");
        return open ? rig.open(record) : nullptr;
    };
    struct Case {
        const char* name;
        std::function<CLIEngineFakeFile*(AcceptRig&, CLIFileAttributes& record)> setup;
        bool accepted;
        std::string logged;
        size_t pooled;
    };
    // The refused rows leave everything else in order, so the one thing changed must be the cause:
    // the fragment is open when late help-connect is disabled or the master version is erased, and
    // there is no downloading fragment when the pool is disabled.
    const std::vector<Case> cases = {
        {"to the open fragment of the master version",
         [&](AcceptRig& rig, CLIFileAttributes&) { return nextFragment(rig, true); }, true,
         "Received HELPCONNECT from '" + USER + "(TCP4:127.0.0.1:", 0},
        {"fragment downloading but not open",
         [&](AcceptRig& rig, CLIFileAttributes&) { return nextFragment(rig, false); }, false,
         "Strange - File not found.", 0},
        {"no downloading fragment: to the pool",
         [](AcceptRig&, CLIFileAttributes&) -> CLIEngineFakeFile* { return nullptr; }, true,
         "Pooled late coming helpconnect QBP connection for master version 'm1'", 1},
        {"late help-connect disabled",
         [&](AcceptRig& rig, CLIFileAttributes&) {
             // The fragment below is opened all the same, so without this switch it would have
             // taken the connection as in the first case.
             rig.setConfig(CLIConfig::DisableLateHelpConnect, true);
             return nextFragment(rig, true);
         },
         false, "", 0},
        {"pool disabled",
         [](AcceptRig& rig, CLIFileAttributes&) -> CLIEngineFakeFile* {
             // No fragment is downloading, so the pool would have been the connection's last place
             // to go.
             rig.setConfig(CLIConfig::DisableQbpPconnPool, true);
             return nullptr;
         },
         false, "", 0},
        {"record without master version",
         [&](AcceptRig& rig, CLIFileAttributes& record) {
             // Erased from the record of a.bin, the fragment the peer names. The open fragment v2
             // still has m1, but nothing leads from the request to it any more.
             record.erase(CLIFileAttributes::INTEGRITY_MASTER_VERSION);
             return nextFragment(rig, true);
         },
         false, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        AcceptRig rig;
        // The argument is made before the setup runs, so the record of a.bin exists before the
        // next fragment is added. The shared_ptr is a temporary that lasts until the end of this
        // statement; a setup may change the record but must not keep the reference.
        CLIEngineFakeFile* fragment = c.setup(rig, *rig.shared());
        const AcceptRig::Verdict verdict = rig.judge(head, true);
        EXPECT_EQ(verdict.accepted, c.accepted);
        // The refusals share one status, whatever their cause. The logged line is what tells them
        // apart, and where a case has none the row leaves it empty.
        EXPECT_EQ(verdict.status, c.accepted ? "" : "didn't request HELPCONNECT");
        if (!c.logged.empty()) {
            EXPECT_TRUE(log.contains(c.logged)) << c.logged;
        }
        // Checked in the other cases as well, so a connection that was refused or given to a
        // fragment must not also land in the pool.
        EXPECT_EQ(rig.engine.getPool()->qbpCount(), c.pooled);
        if (fragment != nullptr) {
            // A fragment that was open but not to be used must have left neither line, so both are
            // compared with the verdict instead of being checked only on success.
            EXPECT_EQ(log.contains("found replacement file for master version 'm1'"), c.accepted);
            // The fragment's File took the connection (it has no scheduler yet, so it lets it go).
            EXPECT_EQ(log.contains("Acceptng HELPCONNECT from '" + USER), c.accepted);
        }
    }
}

// ---- Mega connectivity ----

TEST_F(CLIPeerAcceptTest, ConnectivityWarningComesAfterTheSampleWithReportsAndRestartsTheCount) {
    // Created before the rig, so the engine runs on this clock from its start. Time then stands
    // still until it is advanced, which makes the durations in the second warning exact.
    QBTimeTestClock clock(1000000000);
    AcceptRig rig;
    rig.setConfig(CLIConfig::connectivitywarnthreshold, 50.0);
    // A warning needs more attempts than this: the fourth is still silent and the fifth may warn.
    rig.setConfig(CLIConfig::connectivitysamplesize, 4.0);
    rig.client.globalData.setString(CLIGlobalData::MEGA_ADDRESS, "me(lan:udp:127.0.0.1:5000)");
    CLIEngineFakeFile* file = rig.open(rig.shared());
    // The last entry of the descriptor names the NAT type, and the statistics are grouped by it:
    // this one counts as "fullcone:udp", the next as "symmetric:udp".
    const std::string fullCone = "p(lan:udp:127.0.0.2:4000;fullcone:udp:127.0.0.3:4000)";
    const std::string symmetric = "p(lan:udp:127.0.0.2:4000;symmetric:udp:127.0.0.3:4000)";
    const auto count = [&](bool success, const std::string& descriptor) {
        // Locked for each call and not for the whole test, so the lock is free when a pass is run
        // between the counts.
        QBSynchronizedLock lock(rig.engine);
        rig.engine.countMegaConnection(success, descriptor);
    };

    count(true, fullCone);
    count(false, symmetric);
    count(false, symmetric);
    count(false, symmetric);
    // 4 attempts, 1 success: 25%, but the sample is not larger than 4 yet.
    EXPECT_TRUE(log.contains("Current Mega connectivity, attempts: 4 failures: 3 connectivity: 25%"));
    EXPECT_FALSE(log.contains("is below threshold"));

    // The fifth attempt exceeds the sample of 4. One success in five is 20%, below the threshold
    // of 50, so the warning and its reports follow at once.
    count(false, symmetric);
    // 1 in 5 is exactly 20%, not the 19 that (1 - 4/5) * 100 in floating point truncates to.
    EXPECT_TRUE(log.contains("Current Mega connectivity, attempts: 5 failures: 4 connectivity: 20%"));
    EXPECT_TRUE(log.contains("Mega connectivity 20% is below threshold (50%), attempts: 5 failures: 4"));
    // There was no earlier warning to refer to. The line must appear only from the second one on.
    EXPECT_FALSE(log.contains("Last connectivity warn"));
    // The groups add up to the totals: 1 attempt without failure and 4 attempts with 4 failures
    // make the 5 attempts and 4 failures of the warning.
    EXPECT_TRUE(
        log.contains("\nConnectivity per NAT type\n----------------------------------\n"
                     "  fullcone:udp: 100%, attempts: 1, failures: 0\n"
                     "  symmetric:udp: 0%, attempts: 4, failures: 4\n"));
    EXPECT_TRUE(
        log.contains("\nTotal number of active Files: 1\n--------------------------------------------\n"
                     "#1 '" +
                     KEY +
                     "' status: COMPLETE\n"
                     "  Source counts by direction: [up: 0, down: 0]\n"
                     "  Source counts by transport: [qbp: 0, fennic: 0, all: 0]\n"));
    // The rig has started but nobody has logged it in yet. The second warning, after the login
    // below, gives the time online instead.
    EXPECT_TRUE(log.contains("Not currently online"));
    EXPECT_TRUE(log.contains("My Mega address: me(lan:udp:127.0.0.1:5000)"));
    (void)file;

    // The statistics start again: the next attempt is the first.
    log.clear();
    // Also the first attempt of the second sample: together with the four failures further down it
    // makes 5 attempts with 1 success, so 20% again.
    count(true, fullCone);
    EXPECT_TRUE(log.contains("Current Mega connectivity, attempts: 1 failures: 0 connectivity: 100%"));

    // The second warning tells how long ago the first was, and how long the client is online.
    rig.client.globalData.setBool(CLIGlobalData::CONNECTED_TO_CN, true);
    // Handled in the pass that follows, which has to run before the clock moves: the time online
    // then counts from the same instant as the first warning, and both show 90 seconds as 1.50m.
    rig.post("QBP/1.0 CONNECTED\r\n\r\n");
    rig.pass();
    clock.advanceSeconds(90);
    for (int i = 0; i < 4; ++i) {
        // No NAT type can be read from this text, and the attempts are still counted, under an
        // empty name. That is why the line expected below begins with a bare colon.
        count(false, "unparsable");
    }
    EXPECT_TRUE(log.contains("Mega connectivity 20% is below threshold (50%), attempts: 5 failures: 4"));
    EXPECT_TRUE(log.contains("Last connectivity warn 1.50m ago."));
    EXPECT_TRUE(log.contains("Online for: 1.50m"));
    EXPECT_TRUE(log.contains("  : 0%, attempts: 4, failures: 4\n"));
}

TEST_F(CLIPeerAcceptTest, NoConnectivityWarningWithoutThresholdOrAboveIt) {
    struct Case {
        double threshold;
        int failures;  // of 10 attempts, sample size 9
        bool warned;
    };
    // Ten attempts exceed the sample size of 9, so the tenth decides. Three failures give 70%,
    // which is not below 70 but is below 71. A threshold of 0 gives no warning even when all ten
    // fail.
    for (const Case c : {Case{0, 10, false}, Case{70, 3, false}, Case{71, 3, true}}) {
        log.clear();
        AcceptRig rig;
        rig.setConfig(CLIConfig::connectivitywarnthreshold, c.threshold);
        rig.setConfig(CLIConfig::connectivitysamplesize, 9.0);
        QBSynchronizedLock lock(rig.engine);
        for (int i = 0; i < 10; ++i) {
            // The first c.failures attempts fail and the rest succeed. With 3, the calls for i =
            // 0, 1 and 2 report a failure and the other seven a success.
            rig.engine.countMegaConnection(i >= c.failures, "p(lan:udp:127.0.0.2:4000)");
        }
        EXPECT_EQ(log.contains("is below threshold"), c.warned) << c.threshold;
    }
}

// ---- Real connections on the engine's QBP port ----

class CLIPeerAcceptPortTest : public CLIPeerAcceptTest {
protected:
    // The steps depend on each other: the short waiter must be set before the first pass, and that
    // pass opens the port only because the login and the address are already there. Tests can then
    // connect right away.
    CLIPeerAcceptPortTest() {
        // Real waits, but short: the test drives the passes.
        rig.engine.setWaiter([](QBNetEventSet* set, int64_t timeoutUsec, std::list<QBNetEvent>& events) {
            // Caps each wait at 20000 microseconds. The engine may ask for longer, but the loops
            // below count passes, and 250 of them at 20 ms come to the five seconds they allow.
            return QBNetEventSetWait(set, std::min<int64_t>(timeoutUsec, 20000), events);
        });
        // Logged in, with an address: the first pass opens the port.
        rig.goOnline();
        rig.client.globalData.setString(CLIGlobalData::IP_ADDRESS, "127.0.0.1");
        rig.pass();
    }
    // The body runs before the members are destroyed, so the clients' ends are closed while the
    // rig still exists. Tests leave their descriptors open and must not close them themselves, or
    // they would be closed twice.
    ~CLIPeerAcceptPortTest() override {
        for (int fd : m_clients) {
            ::close(fd);
        }
    }

    // Read from the global data, where the engine records the port it opened, so no fixed number
    // is assumed. It is meaningful only once the constructor's pass has opened the port.
    uint16_t port() { return static_cast<uint16_t>(rig.client.globalData.calc64(CLIGlobalData::QBP_PORT)); }
    int connect() {
        const int fd = qbtest::connectLoopback(port());
        EXPECT_GE(fd, 0);
        // Remembered for the destructor, which closes it even if the test ends early on a failed
        // ASSERT.
        m_clients.push_back(fd);
        return fd;
    }
    // Passes until done holds (at most about five seconds).
    void passUntil(const std::function<bool()>& done) {
        // The condition is tested before each pass, so none is run when it already holds. Running
        // out of passes is not reported here; the caller has to check the condition afterwards.
        for (int i = 0; i < 250 && !done(); ++i) {
            rig.pass();
        }
    }
    // What the client receives until the engine closes the connection (passes run meanwhile).
    std::string receivedUntilClose(int fd) {
        std::string received;
        for (int i = 0; i < 250; ++i) {
            rig.pass();
            char buffer[4096];
            // A timeout of 0 only asks what is there already, since the waiting is done in the
            // pass. The loop empties the socket before the next pass, so a reply and the close
            // that follows it can be seen in one round.
            while (qbtest::waitFor(fd, POLLIN, 0)) {
                const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                // Both the end of the stream and an error count as closed. The caller compares the
                // text received, so a connection cut before its reply was complete still shows up.
                if (n <= 0) {
                    return received;
                }
                received.append(buffer, static_cast<size_t>(n));
            }
        }
        // The test goes on with what has arrived, so the comparison in the caller also shows how
        // far the reply came.
        ADD_FAILURE() << "the connection stayed open";
        return received;
    }

    // The base class holds the log capture and the verbose channels, so they are set up before
    // this engine starts and are still there when it is destroyed.
    AcceptRig rig;

private:
    std::vector<int> m_clients;
};

TEST_F(CLIPeerAcceptPortTest, RefusedConnectGetsItsStatusAndTheConnectionCloses) {
    // Without an open port there is nothing to connect to, so the test stops here instead of
    // failing in every step below.
    ASSERT_NE(rig.engine.getQbpPort(), nullptr);
    const int fd = connect();
    // The client has sent nothing yet, so the engine cannot decide and keeps the peer in this
    // list, where the test can find it.
    passUntil([&] { return !rig.engine.getUnauthenticatedPeers().empty(); });
    ASSERT_EQ(rig.engine.getUnauthenticatedPeers().size(), 1u);
    EXPECT_TRUE(log.contains("Accepted incoming connection from '127.0.0.1:"));

    ASSERT_TRUE(qbtest::writeAll(
        fd, "QBP/1.0 CLI_CLI_CONNECT\r\n" +
                lines({"User:" + USER, "CustomerId:7", "Url:" + URL, "FileSize:10WD", "FileId:"}) + "\r\n"));
    // The whole byte stream is compared: the reply must come complete and nothing may follow it
    // before the close.
    EXPECT_EQ(receivedUntilClose(fd), "QBP/1.0 AUTH_STATUS\r\nstatus:missing Hash or FileId\r\n\r\n");
    EXPECT_TRUE(rig.engine.getUnauthenticatedPeers().empty());
}

TEST_F(CLIPeerAcceptPortTest, PeerThatSentEverythingBeforeTheAcceptIsDecidedOnItsFirstUpdate) {
    const int fd = connect();
    // Written before any further pass. The system completes the connection while it waits to be
    // accepted, so the full request is already there when the engine takes the peer up.
    ASSERT_TRUE(qbtest::writeAll(fd, "QBP/1.0 CLI_CLI_CONNECT\r\n" +
                                         lines({"CustomerId:7", "Url:" + URL, "Hash:" + HASH_HEX}) + "\r\n"));
    // Waits for the log line and not for the peer list: the peer is decided and deleted on its
    // first update, so the list may never be seen with an entry.
    passUntil([&] { return log.contains("Accepted incoming connection"); });
    EXPECT_TRUE(log.contains("Unauthenticated peer requested destruction on first update, deleting."));
    EXPECT_TRUE(rig.engine.getUnauthenticatedPeers().empty());
    // Deleting the peer at once must not lose its answer: the client still gets the full status
    // before the end of the connection.
    EXPECT_EQ(receivedUntilClose(fd), "QBP/1.0 AUTH_STATUS\r\nstatus:missing User\r\n\r\n");
}

TEST_F(CLIPeerAcceptPortTest, AcceptedConnectBecomesAnUploadingSourceOfTheFile) {
    // Opened before the client connects, so the request finds its File in the table and the new
    // source can be watched through this pointer.
    CLIEngineFakeFile* file = rig.open(rig.shared());
    const int fd = connect();
    ASSERT_TRUE(qbtest::writeAll(fd, "QBP/1.0 CLI_CLI_CONNECT\r\n" +
                                         lines({"User:" + USER, "CustomerId:7", "Url:" + URL,
                                                "FileSize:1048576WD", "Hash:" + HASH_HEX}) +
                                         "\r\n"));
    passUntil([&] { return !file->getQbpSources().empty(); });
    ASSERT_EQ(file->getQbpSources().size(), 1u);
    EXPECT_TRUE(file->getQbpSources().front()->isUploading());
    // The connection has moved from the unauthenticated list to the File's source; it must not be
    // in both.
    EXPECT_TRUE(rig.engine.getUnauthenticatedPeers().empty());
    // The source answers the request.
    std::string received;
    // Stops at the empty line that ends the reply's head. The connection is meant to stay open, so
    // waiting for a close as in the refused cases would not end.
    for (int i = 0; i < 250 && received.find("\r\n\r\n") == std::string::npos; ++i) {
        rig.pass();
        char buffer[4096];
        if (qbtest::waitFor(fd, POLLIN, 0)) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            // A result of 0 or less would mean that the engine closed or broke a connection it had
            // accepted, and the test stops there.
            ASSERT_GT(n, 0);
            received.append(buffer, static_cast<size_t>(n));
        }
    }
    EXPECT_NE(received.find("status:Authorized"), std::string::npos) << received;
}

TEST_F(CLIPeerAcceptPortTest, DeadPortIsClosedForTheUpkeepToReopen) {
    ASSERT_NE(rig.engine.getQbpPort(), nullptr);
    // Marks the port dead by hand, in place of a real failure of its socket; the next pass has to
    // notice the flag.
    rig.engine.getQbpPort()->alive = false;
    rig.pass();
    EXPECT_TRUE(log.contains("Share port died prematurely, cleaning up."));
    EXPECT_EQ(rig.engine.getQbpPort(), nullptr);
    // Nothing more happens without a port.
    rig.pass();
    // The log covers both passes, so a count of 1 shows that the second one did not clean up
    // again.
    EXPECT_EQ(log.count("Share port died prematurely"), 1u);
}

}  // namespace
