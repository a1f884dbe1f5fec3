#include "CLIServiceMain.h"

#include <unistd.h>

#include "CLIClient.h"
#include "CLIConfigFetch.h"
#include "CLIEscapeHatch.h"
#include "CLIEscapeHatchModule.h"
#include "CLIServiceMainCommand.h"
#include "CLIServiceMainControl.h"
#include "QBAbort.h"
#include "QBFileDir.h"
#include "QBPlatformUtf16Count.h"
#include "QBSystemInfo.h"
#include "PlatformFs.h"

namespace {

// Makes the library's folder the current directory; left as it is when there is none or
// the change fails.
void enterInstallationFolder() {
    const std::string directory = CLIEscapeHatch::getModulePath(true);
    if (directory.empty() || !qbplatform::fitsUtf16Buffer(directory, kPlatformPathUnits)) {
        return;
    }
    if (::chdir(directory.c_str()) != 0) {
        return;  // relative names then resolve against the folder the host started in
    }
}

}  // namespace

uint8_t ServiceMain(uint32_t, char**) {
    CLIServiceRegister();
    return Run();
}

uint8_t Run() {
    // Before any of the service's threads allocates: they share one heap (see QBShareOneHeap).
    QBShareOneHeap();
    enterInstallationFolder();
    CLIEscapeHatch::start();

    std::string newLibraryName;
    int64_t upgradeDelay = 0;
    bool restart = CLIEscapeHatch::checkConfig(newLibraryName, upgradeDelay);
    if (!restart) {
        CLIClient client(QBGetModuleDirectory(), upgradeDelay);
        CLIClient::setRunningClient(&client);
        restart = client.run();
        CLIClient::setRunningClient(nullptr);
    }

    const bool legacy = CLIServiceIsLegacyInstallation();
    CLIEscapeHatch::stop(restart);
    CLIRunCommand(CLIServiceFinalCommand(legacy, restart));
    return restart ? 1 : 0;
}
