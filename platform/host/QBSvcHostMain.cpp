// qbsvchost [-k NAME] [LIBRARY]: runs the service NAME ("Ovrane" unless given) from
// LIBRARY, or from the library that the service's ServiceDll value names.
// qbsvchost --check LIBRARY: exits 0 when LIBRARY loads and exports the service's entries.
#include <cstdio>
#include <string>

#include "QBSvcHost.h"

int main(int argc, char** argv) {
    qbsvchost::Options options;
    std::string error;
    if (!qbsvchost::parseOptions(argc, argv, options, error)) {
        std::fprintf(stderr, "qbsvchost: %s\nusage: qbsvchost [-k NAME] [LIBRARY] | --check LIBRARY\n",
                     error.c_str());
        return 2;
    }
    if (options.check) {
        return qbsvchost::checkLibrary(options.libraryPath);
    }
    return qbsvchost::runHost(options);
}
