// The "sc" stand-in: the service control commands, over the services kept in the registry
// store (HKLM\SYSTEM\CurrentControlSet\Services\<name>) and the pid files of their hosts.
//
//   create NAME binPath= COMMAND [start= auto|demand|disabled] [type= own|share]
//          [type= interact] [error= normal|severe|critical|ignore] [DisplayName= TEXT]
//          [serviceDll= PATH]
//                     "type= interact" is accepted and means nothing here; error= is kept
//                     as ErrorControl (0 ignore to 3 critical, 1 unless given)
//   start NAME        starts the command of ImagePath, detached, and waits (up to 10 s)
//                     until its host has written its pid file
//   stop NAME         sends the host SIGTERM (the STOP control) and waits until it has
//                     ended (up to QB_SC_STOP_TIMEOUT_SEC seconds, 60 unless set); run by
//                     a service (QB_SC_CALLER_PID set), only that service process is stopped
//   query NAME        prints the state: RUNNING or STOPPED
//   delete NAME       removes the service's key
//   description NAME TEXT
//                     keeps the rest of the line as the value Description
//   failure NAME [reset= SECONDS] [actions= ACTION/DELAY[/ACTION/DELAY...]]
//                     keeps the failure actions (restart, run, reboot or none, delays in
//                     milliseconds) in the values FailureActionsResetPeriod and FailureActions
//   control NAME logon|interrogate
//                     hands the host a user logon (SIGUSR1) or an interrogation (SIGUSR2)
//
// Options are written "name= value" as two words (or as one, "name=value"). Commands chain
// with "&" as the command interpreter does: "stop Ovrane & sc start Ovrane" runs the second
// after the first, whatever the first gave. Service names ignore case.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace qbsc {

// Exit statuses.
inline constexpr int kOk = 0;
inline constexpr int kFailed = 1;
inline constexpr int kUsage = 2;

// Runs the commands of the arguments (without the program name); the status of the last.
int runCommands(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err);

// Splits a command line at blanks; double quotes group words and are removed.
std::vector<std::string> splitCommandLine(const std::string& commandLine);

}  // namespace qbsc
