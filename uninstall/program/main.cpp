// The program "uninstall".
#include "OvUninstallProgram.h"

#ifdef QB_HAVE_GTK
#include "OvMessageBoxGtk.h"
#endif

// Runs the uninstaller and returns its result as the exit code.
int main(int argc, char** argv) {
#ifdef QB_HAVE_GTK
    // OvGtkStart sees the arguments before run does.
    OvUninstallProgram program(OvGtkStart(argc, argv));
#else
    OvUninstallProgram program(nullptr);
#endif
    return program.run(argc, argv);
}
