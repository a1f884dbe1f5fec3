// The signed self-update: client.ini names the service library and the user-interface program
// that should be installed, each by a download URL and a signature. When the running library
// is not the one named, the new one is downloaded (or found on disk), its signature checked,
// test-loaded in a process of its own and registered as the service's library, so that the
// next service start runs it; the user-interface program is replaced in place.
//
// Signatures: the hexadecimal signature opens with the RSA public key of the installation (the
// QA or the production key, QBUpdateKey.h, replaced by QZE_OVERRIDE_UPDATE_KEY_FILE) to the
// 20-byte SHA-1 digest of the file (PKCS #1 v1.5), compared exactly.
//
// Runs at start-up on the service thread (checkConfig) and, for the library, on the online
// manager's thread after a refresh of client.ini; no other thread writes client.ini, the
// library file or the registry values meanwhile. Keeps no state. Log channel CLI_ESCAPE_HATCH.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "CLIConfigServer.h"

class QBUrlCredentialsManager;

namespace CLIEscapeHatch {

// The user-interface program's file in the installation folder.
inline constexpr const char* kUiToolFile = "qbwinui";
// The registry values of an installed library.
inline constexpr const char* kLibrarySettingsKey = kSettingsKey;
inline constexpr const char* kClientLibraryValue = "ClientLibrary";
inline constexpr const char* kPreviousClientLibraryValue = "PreviousClientLibrary";
inline constexpr const char* kServiceDllValue = "ServiceDll";
inline constexpr const char* kServiceParametersKey = "SYSTEM\\CurrentControlSet\\Services\\Ovrane\\Parameters";
inline constexpr const char* kLegacyServiceParametersKey =
    "SYSTEM\\CurrentControlSet\\Services\\QuillbraeService\\Parameters";
// The program that test-loads a new library ("<program> --check <library>"): the variable's
// value, else "qbsvchost" in the system folder. The service host sets it to itself.
inline constexpr const char* kHostProgramVariable = "QB_SVCHOST_PROGRAM";
// The largest download taken, and how long one download may take as a whole.
inline constexpr int64_t kBinaryMaxBytes = 256LL * 1024 * 1024;
inline constexpr int64_t kBinaryFetchMaxUsec = 600LL * 1000000;
// How long a test load may take before it counts as failed.
inline constexpr int64_t kTestLoadMaxUsec = 60LL * 1000000;

// What the replacement reads from the process around it. The default is the running service:
// its library's file name and folder, client.ini in the current folder, the update key in
// force and the test load through the service host; tests give their own.
struct UpdateEnvironment {
    std::string runningLibrary;  // the running library's file name ("" when none is loaded)
    std::string libraryFolder;   // where the new files go, with its trailing "/"
    std::string configFile;      // where the new client.ini is kept
    std::string publicKey;       // DER bytes of the key that checks signatures
    std::function<bool(const std::string& libraryPath)> testLoad;
};
UpdateEnvironment defaultUpdateEnvironment();

// Keeps the client.ini text (before anything else, so it stays even when the upgrade fails)
// and installs the library it names when that is not the running one: delay is the upgrade
// delay in seconds (a negative DelayUpgradeAtStartupSec in the text cancels it; a positive one
// waits). True when a new library is registered and the service must restart; libraryName
// then names it. False otherwise, with the reason in error for the refusals that are logged.
bool checkVersion(const std::string& text, const std::string& stage, const std::string& guid, int64_t delay,
                  const std::string& proxy, QBUrlCredentialsManager* credentials, std::string& libraryName,
                  std::string& error);
bool checkVersion(const UpdateEnvironment& environment, const std::string& text, const std::string& stage,
                  const std::string& guid, int64_t delay, const std::string& proxy,
                  QBUrlCredentialsManager* credentials, std::string& libraryName, std::string& error);

// Replaces the user-interface program when the one on disk does not match the signature of
// client.ini. True when the program on disk now matches. It is not started here.
bool updateUiTool(const std::string& text, const std::string& stage, const std::string& guid,
                  const std::string& proxy, std::string& error);
bool updateUiTool(const UpdateEnvironment& environment, const std::string& text, const std::string& stage,
                  const std::string& guid, const std::string& proxy, std::string& error);

// The URL with the content-delivery host and "/" inserted after "://" when enabled (EnableQ731),
// so that the content network fetches the former host and path; otherwise the URL unchanged.
std::string contentHostUrl(const std::string& url, bool enabled);

// Opens the signature (bytes) with the public key (DER SubjectPublicKeyInfo bytes): the
// recovered digest, empty (after a warning) when the key or the signature is not good.
std::string publicKeyDecrypt(const std::string& signature, const std::string& key);

// True when the SHA-1 digest of the data is exactly the expected 20 bytes (compared in
// constant time); an expected digest of any other length never matches.
bool verifySha1(const std::string& data, const std::string& expected);
// The same for a file's content; false for an empty name or a file that cannot be read.
bool verifyFileSha1(const std::string& fileName, const std::string& expected);

// Test-loads a library through "<host program> --check <path>" (fork and execve, never a
// dlopen in this process): true when the program exits 0 within kTestLoadMaxUsec.
bool testLoadLibrary(const std::string& libraryPath);

}  // namespace CLIEscapeHatch
