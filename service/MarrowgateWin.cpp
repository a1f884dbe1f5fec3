// The service library's own translation unit. Loading the library needs no set-up of its
// own (what a process-attach hook would do): everything starts in ServiceMain or Run, which
// come from the client's shell (CLIServiceMain.h).
#include "CLIServiceMain.h"
