// The uninstaller's readers of files that others write: the registration list (one application
// id per line) and client.ini's time-out, and the message box's link and mnemonic markup. The
// input's first line is the application id, the rest the file.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "OvMessageBox.h"
#include "OvUninstall.h"
#include "QBFuzzSupport.h"

namespace {

char g_folder[] = "/tmp/ov-uninstall-fuzz.XXXXXX";

void removeFolder() {
    for (const char* file : {"/client.ini", "/appregistry.dat"}) {
        ::unlink((std::string(g_folder) + file).c_str());
    }
    ::rmdir(g_folder);
}

std::string folder() {
    static const bool made = [] {
        if (::mkdtemp(g_folder) == nullptr) {
            std::abort();
        }
        std::atexit(removeFolder);
        return true;
    }();
    (void)made;
    return g_folder;
}

void write(const std::string& path, const std::string& text) {
    if (FILE* file = std::fopen(path.c_str(), "wb")) {
        std::fwrite(text.data(), 1, text.size(), file);
        std::fclose(file);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    QBFuzz::setUp();
    const std::string input = QBFuzz::text(data, size);
    const size_t newline = input.find('\n');
    const std::string id = input.substr(0, newline);
    const std::string text = newline == std::string::npos ? std::string() : input.substr(newline + 1);

    write(folder() + "/client.ini", text);
    const int seconds = _ov_uninstallTimeout(folder());
    if (seconds < 1 || seconds > 86400) {
        std::abort();
    }
    write(folder() + "/appregistry.dat", text);
    int kept = -1;
    if (_ov_removeAppRegistration(folder(), id, kept) && kept < 0) {
        std::abort();
    }
    const SuperMessageText links = SuperMessageParseAnchors(text, true);
    for (const SuperMessageMarker& marker : links.markers) {
        if (marker.position > links.text.size()) {
            std::abort();
        }
    }
    const SuperMessageText label = SuperMessageParseMnemonics(text);
    if (label.text.size() > text.size()) {
        std::abort();
    }
    return 0;
}
