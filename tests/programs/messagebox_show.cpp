// Shows one message box on the display and prints what it answered: "result=<hex> pressed=<id>".
// Arguments: the caption. The dialog asks Yes or No, with a link and an expandable area.
#include <cstdint>
#include <cstdio>

#include "OvMessageBoxGtk.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: messagebox_show CAPTION\n");
        return 2;
    }
    const char* caption = argv[1];
    if (OvGtkStart(argc, argv) == nullptr) {
        std::fprintf(stderr, "no display\n");
        return 3;
    }
    SuperMessageConfig config{};
    config.cbSize = sizeof config;
    config.dwFlags = kSuperMessageEnableHyperlinks | kSuperMessageCallbackTimer;
    config.dwCommonButtons = kSuperMessageYesButton | kSuperMessageNoButton;
    config.pszWindowTitle = caption;
    config.mainIcon = kSuperMessageWarningIcon;
    config.pszMainInstruction = "Remove the service?";
    config.pszContent = "Downloads in progress stop. <a href=\"https://127.0.0.1/help\">Details</a>";
    config.pszExpandedInformation = "The downloaded files stay where they are.";
    config.pszFooter = "Footer text";
    int32_t pressed = -1;
    const SuperMessageResult result = SuperMessageBox(&config, &pressed);
    std::printf("result=%08x pressed=%d\n", static_cast<uint32_t>(result), pressed);
    return 0;
}
