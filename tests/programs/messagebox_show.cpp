// Shows one message box on the display and prints what it answered: "result=<hex> pressed=<id>"
// and the notifications it received. On standard error, as they happen: "buttons=" and the labels
// of the window's buttons once it is created, and at the first timer notification, after it has
// disabled the No button, "timer buttons=" and the labels again.
// Arguments: the caption. The dialog asks Yes or No, with a link and an expandable area.
#include <gtk/gtk.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "OvMessageBoxGtk.h"

namespace {

std::vector<uint32_t> g_notifications;

void collectButtons(GtkWidget* widget, gpointer data) {
    auto* labels = static_cast<std::string*>(data);
    if (GTK_IS_BUTTON(widget) && gtk_button_get_label(GTK_BUTTON(widget)) != nullptr) {
        *labels += (labels->empty() ? "" : ",") + std::string(gtk_button_get_label(GTK_BUTTON(widget))) +
                   (gtk_widget_get_sensitive(widget) ? "" : "(disabled)");
    }
    if (GTK_IS_CONTAINER(widget)) {
        gtk_container_forall(GTK_CONTAINER(widget), collectButtons, data);
    }
}

std::string buttonsOf(void* dialog) {
    std::string labels;
    collectButtons(static_cast<GtkWidget*>(static_cast<SuperMessageDialog*>(dialog)->window()), &labels);
    return labels;
}

int32_t onNotification(void* dialog, uint32_t notification, uintptr_t, intptr_t, intptr_t) {
    if (notification == kSuperMessageTimer && std::find(g_notifications.begin(), g_notifications.end(),
                                                        kSuperMessageTimer) == g_notifications.end()) {
        SuperMessageSendMessage(dialog, kSuperMessageEnableButton, kSuperMessageIdNo, 0);
        std::fprintf(stderr, "timer buttons=%s\n", buttonsOf(dialog).c_str());
    }
    g_notifications.push_back(notification);
    if (notification == kSuperMessageCreated) {
        std::fprintf(stderr, "buttons=%s\n", buttonsOf(dialog).c_str());
    }
    return 0;
}

}  // namespace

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
    config.pfCallback = onNotification;
    int32_t pressed = -1;
    const SuperMessageResult result = SuperMessageBox(&config, &pressed);
    std::printf("result=%08x pressed=%d\n", static_cast<uint32_t>(result), pressed);
    std::string sequence;
    for (uint32_t notification : g_notifications) {
        if (notification != kSuperMessageTimer) {
            sequence += (sequence.empty() ? "" : ",") + std::to_string(notification);
        }
    }
    std::printf("notifications=%s\n", sequence.c_str());
    return 0;
}
