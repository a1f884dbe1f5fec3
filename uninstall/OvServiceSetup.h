// The installer's part with the service control manager: the registry values that make the
// downloaded library a service of the service host, the Add/Remove entry, the four "sc"
// commands that create, describe, arm and start the service, and the socket table that goes into
// the installation log when the started service never answers.
//
// The commands go to the "sc" stand-in (OvRunHidden.h) as argument lists, each value one
// argument, so nothing in them is split or interpreted by a shell. The service runs in the
// service host "qbsvchost" that lies beside the stand-in (/usr/bin unless QB_SC_PROGRAM names
// another). Registry failures set error 8, commands that cannot be started error 8
// (OvLastError.h). Stateless; any thread.
#pragma once

#include <string>
#include <vector>

inline constexpr const char* kOvServiceDisplayName = "Ovrane Marrowgate Interface";
inline constexpr const char* kOvServiceDescription =
    "Provides networking protocol and file transfer technologies. If the service is stopped, those "
    "applications that depend on the service may fail to transfer files or otherwise function properly.";
inline constexpr const char* kOvParametersKey = "SYSTEM\\CurrentControlSet\\Services\\Ovrane\\Parameters";
inline constexpr const char* kOvSvcHostKey = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\SvcHost";
inline constexpr const char* kOvUninstallKey =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Ovrane";
// The uninstaller's name in the Add/Remove entry, as the service writes that entry too.
inline constexpr const char* kOvUninstallEntryProgram = "uninstall.exe";

// The service host program: "qbsvchost" in the folder of the sc stand-in.
std::string _ov_serviceHostProgram();

// The four commands, in order: create, description, failure actions, start.
std::vector<std::vector<std::string>> _ov_serviceCommands();
// "sc start Ovrane".
std::vector<std::string> _ov_startCommand();

// Writes ServiceDll (folder + "/" + library, expandable), ServiceMain and the SvcHost group,
// then the three Add/Remove values (all three are removed again when one fails), then runs the
// four commands; the first failure ends it with false and leaves what was done.
bool _ov_registerService(const std::string& folder, const std::string& libraryFileName);

// Appends to the log file at logPath the lines of the kernel's TCP socket tables (/proc/net/tcp
// and /proc/net/tcp6) whose local or remote port is port, each as the kernel wrote it. False when
// neither table can be read or the log cannot be written.
bool _ov_appendNetworkStatistics(const std::string& logPath, int port);
