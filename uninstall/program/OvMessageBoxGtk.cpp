/*
 * Shows message dialogs and an uninstall progress window with GTK 3. OvGtkStart starts GTK,
 * registers the dialog backend and hands out the progress window. For a dialog,
 * OvMessageBoxGtk::run builds widgets from the dialog's model, then runs a main loop in which the
 * signal handlers pass user actions to the SuperMessageDialog. Changes come back the other way
 * through Run::refresh, which copies one part of the model into the widgets. The loop stops once
 * the dialog has ended, and run then removes its timers before its local Run goes away. GTK calls
 * belong on the thread that started GTK.
 */
#include "OvMessageBoxGtk.h"

#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr const char* kInstructionColour = "#3A33AB";  // RGB(58, 51, 171)
constexpr unsigned kTimerMs = 200;

// The static keeps the first answer for the life of the process, so a failed start is not tried
// again. The display is checked first, and without one gtk_init_check is not called here.
bool gtkReady() {
    static const bool ready = SuperMessageDisplayPresent() && gtk_init_check(nullptr, nullptr);
    return ready;
}

// Text must pass through here before it goes into Pango markup: a bare "&" or "<" makes the markup
// invalid and GTK would not show it. "A & B" becomes "A &amp; B". GLib allocates the result, so it
// is copied and then given back with g_free.
std::string escaped(const std::string& text) {
    gchar* markup = g_markup_escape_text(text.c_str(), static_cast<gssize>(text.size()));
    std::string out = markup;
    g_free(markup);
    return out;
}

// Pango markup of a text with its links and underlines.
std::string markupOf(const SuperMessageText& text) {
    std::string out;
    size_t from = 0;
    // Each round writes the text between the previous marker and this one, then the marker's tag,
    // so tags are never escaped themselves. For "See log now" with a link from 4 to 7, the pieces
    // are "See ", the opening tag, "log", the closing tag and, after the loop, " now". Markers
    // must come in ascending position and lie within the text, or the lengths computed here no
    // longer fit.
    for (const SuperMessageMarker& marker : text.markers) {
        out += escaped(text.text.substr(from, marker.position - from));
        from = marker.position;
        switch (marker.kind) {
            case SuperMessageMarker::Kind::LinkStart:
                // The target is escaped too, because it stands inside a quoted attribute, where a
                // quote or an "&" would break the markup.
                out += "<a href=\"" + escaped(marker.target) + "\">";
                break;
            case SuperMessageMarker::Kind::LinkEnd:
                out += "</a>";
                break;
            case SuperMessageMarker::Kind::UnderlineStart:
                out += "<u>";
                break;
            case SuperMessageMarker::Kind::UnderlineEnd:
                out += "</u>";
                break;
        }
    }
    return out + escaped(text.text.substr(from));
}

// A label in GTK's mnemonic form: "_" before the mnemonic letter, "__" for a "_".
std::string mnemonicOf(const SuperMessageText& label) {
    // npos means no mnemonic, as no index in the loop below reaches it. With several underlines
    // the last one wins.
    size_t underline = std::string::npos;
    for (const SuperMessageMarker& marker : label.markers) {
        if (marker.kind == SuperMessageMarker::Kind::UnderlineStart) {
            underline = marker.position;
        }
    }
    std::string out;
    // The index runs one past the last character so that an underline placed at the very end is
    // still written. "Yes" with the underline at 0 gives "_Yes", and "a_b" without an underline
    // gives "a__b", which GTK displays as "a_b".
    for (size_t at = 0; at <= label.text.size(); ++at) {
        if (at == underline) {
            out += '_';
        }
        if (at < label.text.size()) {
            out += label.text[at] == '_' ? std::string("__") : std::string(1, label.text[at]);
        }
    }
    return out;
}

// Null stands for "no icon": buildDialog then creates no image widget, and for the main icon it
// also skips the window icon and the beep.
const char* iconName(intptr_t icon) {
    switch (icon) {
        case kSuperMessageWarningIcon:
            return "dialog-warning";
        case kSuperMessageErrorIcon:
            return "dialog-error";
        case kSuperMessageInformationIcon:
            return "dialog-information";
        case kSuperMessageShieldIcon:
            return "security-high";
        default:
            return nullptr;
    }
}

std::string instructionMarkup(const SuperMessageModel& model) {
    // Only the text is used here; markers of the main instruction have no effect, unlike those of
    // the content, the expanded information and the footer.
    return std::string("<span size='larger' foreground='") + kInstructionColour + "'>" +
           escaped(model.mainInstruction.text) + "</span>";
}

// One shown dialog's widgets; as the dialog's view it shows what messages change.
struct Run : ISuperMessageView {
    // Neither pointer is owned. OvMessageBoxGtk::run creates the loop and releases it after the
    // last use of this object.
    Run(SuperMessageDialog* shown, GMainLoop* mainLoop) : dialog(shown), loop(mainLoop) {}

    // Called as the dialog's view after the model has changed. It updates widgets that buildDialog
    // made and creates none: a part that was absent when the dialog was built has a null pointer
    // here and stays absent.
    void refresh(Part part) override {
        const SuperMessageModel& model = dialog->model();
        switch (part) {
            case Part::Texts:
                gtk_label_set_markup(GTK_LABEL(instruction), instructionMarkup(model).c_str());
                // An empty label is hidden rather than left blank, so it takes no space or spacing
                // in the box; a later text makes it visible again.
                gtk_widget_set_visible(instruction, !model.mainInstruction.text.empty());
                gtk_label_set_markup(GTK_LABEL(content), markupOf(model.content).c_str());
                gtk_widget_set_visible(content, !model.content.text.empty());
                if (expandedText != nullptr) {
                    gtk_label_set_markup(GTK_LABEL(expandedText),
                                         markupOf(model.expandedInformation).c_str());
                }
                if (footerText != nullptr) {
                    gtk_label_set_markup(GTK_LABEL(footerText), markupOf(model.footer).c_str());
                }
                break;
            case Part::Icons:
                if (mainImage != nullptr) {
                    gtk_image_set_from_icon_name(GTK_IMAGE(mainImage), iconNameOr(model.mainIcon),
                                                 GTK_ICON_SIZE_DIALOG);
                }
                if (footerImage != nullptr) {
                    gtk_image_set_from_icon_name(GTK_IMAGE(footerImage), iconNameOr(model.footerIcon),
                                                 GTK_ICON_SIZE_SMALL_TOOLBAR);
                }
                break;
            case Part::Progress:
                // In marquee mode onPulse moves the bar, and setting a fraction would end the
                // pulsing.
                if (progress != nullptr && !model.marquee) {
                    const int span = model.progressMax - model.progressMin;
                    // The position is scaled to the 0 to 1 that GTK expects: with a range of 0 to
                    // 200, position 50 gives 0.25. An empty or reversed range gives 0 instead of a
                    // division by zero, and positions outside the range are clamped to its ends.
                    const double fraction =
                        span > 0 ? double(model.progressPos - model.progressMin) / span : 0.0;
                    gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(progress), fraction < 0   ? 0
                                                                              : fraction > 1 ? 1
                                                                                             : fraction);
                }
                break;
            case Part::Buttons:
                // Widgets and model entries are matched by index, which works because buildDialog
                // appends the widgets in model order. The double bound covers a model whose number
                // of buttons has changed since.
                for (size_t i = 0; i < buttons.size() && i < model.buttons.size(); ++i) {
                    gtk_widget_set_sensitive(buttons[i], model.buttons[i].enabled ? TRUE : FALSE);
                }
                break;
            case Part::Radio:
                for (size_t i = 0; i < radios.size() && i < model.radioButtons.size(); ++i) {
                    gtk_widget_set_sensitive(radios[i], model.radioButtons[i].enabled ? TRUE : FALSE);
                    if (model.radioButtons[i].id == model.checkedRadio) {
                        // Setting the button active emits "toggled", which would reach onRadio and
                        // be reported as a user's click. Matching on the data pointer blocks the
                        // handlers connected with this Run. The button that loses the selection
                        // emits the signal too, but onRadio ignores a button that is not active.
                        g_signal_handlers_block_matched(radios[i], G_SIGNAL_MATCH_DATA, 0, 0, nullptr,
                                                        nullptr, this);
                        gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(radios[i]), TRUE);  // no notification
                        g_signal_handlers_unblock_matched(radios[i], G_SIGNAL_MATCH_DATA, 0, 0, nullptr,
                                                          nullptr, this);
                    }
                }
                break;
            case Part::Verification:
                if (verification != nullptr) {
                    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(verification), model.verificationChecked);
                }
                break;
            case Part::End:
                // Ends the wait in OvMessageBoxGtk::run. The quit works only on a running loop, so
                // an end that comes earlier is caught there by testing ended() before the loop
                // starts.
                g_main_loop_quit(loop);
                break;
        }
    }

    static const char* iconNameOr(intptr_t icon) {
        const char* name = iconName(icon);
        return name != nullptr ? name : "";
    }

    SuperMessageDialog* dialog;
    GMainLoop* loop;
    // Widgets are owned by GTK through the window, and destroying the window destroys those packed
    // into it. Null means that the widget was not built.
    GtkWidget* window = nullptr;
    GtkWidget* expander = nullptr;
    GtkWidget* progress = nullptr;
    GtkWidget* instruction = nullptr;
    GtkWidget* content = nullptr;
    GtkWidget* expandedText = nullptr;
    GtkWidget* footerText = nullptr;
    GtkWidget* mainImage = nullptr;
    GtkWidget* footerImage = nullptr;
    GtkWidget* verification = nullptr;
    // Same order as the model's buttons and radioButtons; refresh relies on it.
    std::vector<GtkWidget*> buttons;
    std::vector<GtkWidget*> radios;
    // In microseconds of the monotonic clock, so that changes of the system time do not disturb
    // the timer.
    gint64 timerStart = 0;
};

// Handlers call this after an action that may end the dialog. The dialog itself decides: while
// ended() is false, the loop goes on and the window stays open.
void endIfDone(Run* run) {
    if (run->dialog->ended()) {
        g_main_loop_quit(run->loop);
    }
}

void onButton(GtkWidget* button, gpointer data) {
    auto* run = static_cast<Run*>(data);
    // The id is stored in the pointer value itself, so there is nothing to free.
    const int32_t id = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(button), "qb-id"));
    run->dialog->click(id);
    endIfDone(run);
}

gboolean onLink(GtkLabel*, gchar* uri, gpointer data) {
    auto* run = static_cast<Run*>(data);
    // The address is handed on as a pointer to the string GTK passed in, without a copy made here.
    // Returning TRUE keeps GTK from opening the link itself.
    run->dialog->notify(kSuperMessageHyperlinkClicked, 0, reinterpret_cast<intptr_t>(uri));
    return TRUE;  // the caller decides what a link does
}

gboolean onDelete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* run = static_cast<Run*>(data);
    run->dialog->cancel();
    endIfDone(run);
    // TRUE stops GTK's default action, which would destroy the window while the dialog may still
    // be going on. The window is destroyed in OvMessageBoxGtk::run after the loop.
    return TRUE;
}

gboolean onKey(GtkWidget*, GdkEventKey* event, gpointer data) {
    auto* run = static_cast<Run*>(data);
    if (event->keyval == GDK_KEY_Escape) {
        run->dialog->cancel();
        endIfDone(run);
        return TRUE;
    }
    if (event->keyval == GDK_KEY_F1) {
        run->dialog->notify(9);
        return TRUE;
    }
    // Other keys go on to GTK, which needs them for mnemonics, focus movement and the default
    // button.
    return FALSE;
}

void onRadio(GtkToggleButton* radio, gpointer data) {
    // A change of selection emits "toggled" twice, for the button switched off and for the one
    // switched on. Only the latter is reported, so the caller gets one notification per change.
    if (gtk_toggle_button_get_active(radio)) {
        auto* run = static_cast<Run*>(data);
        const int32_t id = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(radio), "qb-id"));
        // The model is updated before the notification, so a callback that reads it sees the new
        // choice.
        run->dialog->model().checkedRadio = id;
        run->dialog->notify(kSuperMessageRadioButtonClicked, static_cast<uintptr_t>(id));
    }
}

void onVerification(GtkToggleButton* box, gpointer data) {
    static_cast<Run*>(data)->dialog->notify(kSuperMessageVerificationClicked,
                                            gtk_toggle_button_get_active(box) ? 1 : 0);
}

void onExpanded(GObject* expander, GParamSpec*, gpointer data) {
    auto* run = static_cast<Run*>(data);
    const bool expanded = gtk_expander_get_expanded(GTK_EXPANDER(expander));
    SuperMessageModel& model = run->dialog->model();
    model.expanded = expanded;
    // The expander was created with mnemonics on, and this setting survives a new label, so the
    // text must again be in mnemonic form.
    gtk_expander_set_label(GTK_EXPANDER(expander),
                           mnemonicOf(expanded ? model.expandedLabel : model.collapsedLabel).c_str());
    run->dialog->notify(kSuperMessageExpandoButtonClicked, expanded ? 1 : 0);
}

gboolean onTimer(gpointer data) {
    auto* run = static_cast<Run*>(data);
    const gint64 now = g_get_monotonic_time();
    // Milliseconds since the start or the last restart: a start at 1,000,000 and a present time of
    // 1,450,000 microseconds give 450. A nonzero answer from the notification restarts the count
    // at this tick; zero lets it grow.
    const auto elapsed = static_cast<uintptr_t>((now - run->timerStart) / 1000);
    if (run->dialog->notify(kSuperMessageTimer, elapsed) != 0) {
        run->timerStart = now;
    }
    endIfDone(run);
    return G_SOURCE_CONTINUE;
}

gboolean onPulse(gpointer data) {
    auto* run = static_cast<Run*>(data);
    // The mode is read at each tick, so a switch between marquee and normal progress needs no
    // change of the timer. The source stays installed until run removes it.
    if (run->dialog->model().marquee) {
        gtk_progress_bar_pulse(GTK_PROGRESS_BAR(run->progress));
    }
    return G_SOURCE_CONTINUE;
}

GtkWidget* textLabel(const SuperMessageText& text, Run* run) {
    GtkWidget* label = gtk_label_new(nullptr);
    gtk_label_set_markup(GTK_LABEL(label), markupOf(text).c_str());
    gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
    gtk_label_set_max_width_chars(GTK_LABEL(label), 60);
    gtk_label_set_xalign(GTK_LABEL(label), 0.0f);
    g_signal_connect(label, "activate-link", G_CALLBACK(onLink), run);
    return label;
}

GtkWidget* commandLink(const SuperMessageModel::Button& button) {
    // The first line of the label becomes the large title and the remainder a note below it:
    // "Remove\nDeletes the files" gives "Remove" and "Deletes the files". Without a line break
    // there is only a title. Cutting the end off leaves the positions of markers in the first line
    // valid.
    const size_t lineEnd = button.label.text.find('\n');
    SuperMessageText first = button.label;
    std::string rest;
    if (lineEnd != std::string::npos) {
        first.text = button.label.text.substr(0, lineEnd);
        rest = button.label.text.substr(lineEnd + 1);
    }
    GtkWidget* widget = gtk_button_new();
    gtk_button_set_relief(GTK_BUTTON(widget), GTK_RELIEF_NONE);
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 3);
    GtkWidget* title = gtk_label_new(nullptr);
    gtk_label_set_markup_with_mnemonic(GTK_LABEL(title),
                                       ("<span size='larger'>" + mnemonicOf(first) + "</span>").c_str());
    // The mnemonic sits in a label inside the button, so GTK must be told which widget it
    // activates.
    gtk_label_set_mnemonic_widget(GTK_LABEL(title), widget);
    gtk_label_set_xalign(GTK_LABEL(title), 0.0f);
    gtk_box_pack_start(GTK_BOX(box), title, FALSE, FALSE, 0);
    if (!rest.empty()) {
        GtkWidget* note = gtk_label_new(rest.c_str());
        gtk_label_set_xalign(GTK_LABEL(note), 0.0f);
        gtk_box_pack_start(GTK_BOX(box), note, FALSE, FALSE, 0);
    }
    gtk_container_add(GTK_CONTAINER(widget), box);
    return widget;
}

// Builds the whole window but does not show it. Initial states are set before the matching signals
// are connected, so that building the dialog sends the caller no notifications about them.
void buildDialog(Run* run) {
    SuperMessageModel& model = run->dialog->model();
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    run->window = window;
    gtk_window_set_title(GTK_WINDOW(window), model.caption.c_str());
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
    gtk_window_set_deletable(GTK_WINDOW(window), model.cancellable ? TRUE : FALSE);
    gtk_window_set_type_hint(GTK_WINDOW(window),
                             model.minimizable ? GDK_WINDOW_TYPE_HINT_NORMAL : GDK_WINDOW_TYPE_HINT_DIALOG);
    if (const char* icon = iconName(model.mainIcon)) {
        gtk_window_set_icon_name(GTK_WINDOW(window), icon);
        if (model.mainIcon != kSuperMessageShieldIcon) {
            gdk_display_beep(gdk_display_get_default());
        }
    }
    g_signal_connect(window, "delete-event", G_CALLBACK(onDelete), run);
    g_signal_connect(window, "key-press-event", G_CALLBACK(onKey), run);

    GtkWidget* outer = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
    gtk_container_set_border_width(GTK_CONTAINER(outer), 11);
    gtk_container_add(GTK_CONTAINER(window), outer);
    GtkWidget* top = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
    gtk_box_pack_start(GTK_BOX(outer), top, FALSE, FALSE, 0);
    if (const char* icon = iconName(model.mainIcon)) {
        GtkWidget* image = gtk_image_new_from_icon_name(icon, GTK_ICON_SIZE_DIALOG);
        gtk_widget_set_valign(image, GTK_ALIGN_START);
        gtk_box_pack_start(GTK_BOX(top), image, FALSE, FALSE, 0);
        run->mainImage = image;
    }
    GtkWidget* texts = gtk_box_new(GTK_ORIENTATION_VERTICAL, 15);
    gtk_box_pack_start(GTK_BOX(top), texts, TRUE, TRUE, 0);
    // Both labels exist even when empty, so that a text set later has its place.
    run->instruction = gtk_label_new(nullptr);
    gtk_label_set_markup(GTK_LABEL(run->instruction), instructionMarkup(model).c_str());
    gtk_label_set_line_wrap(GTK_LABEL(run->instruction), TRUE);
    gtk_label_set_xalign(GTK_LABEL(run->instruction), 0.0f);
    // OvMessageBoxGtk::run calls gtk_widget_show_all, which would also reveal a label hidden for
    // being empty. This flag exempts the label, and its visibility is then set by hand here and in
    // refresh.
    gtk_widget_set_no_show_all(run->instruction, TRUE);
    gtk_widget_set_visible(run->instruction, !model.mainInstruction.text.empty());
    gtk_box_pack_start(GTK_BOX(texts), run->instruction, FALSE, FALSE, 0);
    run->content = textLabel(model.content, run);
    gtk_widget_set_no_show_all(run->content, TRUE);
    gtk_widget_set_visible(run->content, !model.content.text.empty());
    gtk_box_pack_start(GTK_BOX(texts), run->content, FALSE, FALSE, 0);
    GtkWidget* expandedArea = nullptr;
    if (!model.expandedInformation.text.empty()) {
        expandedArea = gtk_expander_new_with_mnemonic(
            mnemonicOf(model.expanded ? model.expandedLabel : model.collapsedLabel).c_str());
        gtk_expander_set_expanded(GTK_EXPANDER(expandedArea), model.expanded ? TRUE : FALSE);
        run->expandedText = textLabel(model.expandedInformation, run);
        gtk_container_add(GTK_CONTAINER(expandedArea), run->expandedText);
        g_signal_connect(expandedArea, "notify::expanded", G_CALLBACK(onExpanded), run);
        run->expander = expandedArea;
        // With expandedInFooter the expander is packed at the bottom instead. The footer's
        // condition below includes this case, so the expander gets a parent even when the footer
        // has no text.
        if (!model.expandedInFooter) {
            gtk_box_pack_start(GTK_BOX(texts), expandedArea, FALSE, FALSE, 0);
        }
    }
    if (model.progressBar) {
        run->progress = gtk_progress_bar_new();
        gtk_box_pack_start(GTK_BOX(texts), run->progress, FALSE, FALSE, 0);
        g_timeout_add(100, onPulse, run);
    }
    GSList* group = nullptr;
    for (const SuperMessageModel::Button& radio : model.radioButtons) {
        GtkWidget* widget = gtk_radio_button_new_with_mnemonic(group, mnemonicOf(radio.label).c_str());
        // Each new radio button joins the group of those before it, which makes them exclude one
        // another. The group list changes with every addition and must be fetched again.
        group = gtk_radio_button_get_group(GTK_RADIO_BUTTON(widget));
        g_object_set_data(G_OBJECT(widget), "qb-id", GINT_TO_POINTER(radio.id));
        gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(widget),
                                     radio.id == model.checkedRadio ? TRUE : FALSE);
        g_signal_connect(widget, "toggled", G_CALLBACK(onRadio), run);
        gtk_box_pack_start(GTK_BOX(texts), widget, FALSE, FALSE, 0);
        run->radios.push_back(widget);
    }

    // Command links are stacked in one box and ordinary buttons stand in a row beneath, whatever
    // their order in the model. The row is centred when it is alone and moved to the end when
    // there are links above it.
    GtkWidget* links = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
    GtkWidget* row = gtk_button_box_new(GTK_ORIENTATION_HORIZONTAL);
    gtk_box_set_spacing(GTK_BOX(row), 6);
    GtkWidget* defaultWidget = nullptr;
    for (size_t i = 0; i < model.buttons.size(); ++i) {
        const SuperMessageModel::Button& button = model.buttons[i];
        GtkWidget* widget = button.commandLink
                                ? commandLink(button)
                                : gtk_button_new_with_mnemonic(mnemonicOf(button.label).c_str());
        g_object_set_data(G_OBJECT(widget), "qb-id", GINT_TO_POINTER(button.id));
        gtk_widget_set_sensitive(widget, button.enabled ? TRUE : FALSE);
        g_signal_connect(widget, "clicked", G_CALLBACK(onButton), run);
        run->buttons.push_back(widget);
        gtk_box_pack_start(GTK_BOX(button.commandLink ? links : row), widget, FALSE, FALSE, 0);
        if (i == model.defaultButton) {
            defaultWidget = widget;
        }
    }
    gtk_box_pack_start(GTK_BOX(outer), links, FALSE, FALSE, 0);
    gtk_button_box_set_layout(GTK_BUTTON_BOX(row), gtk_container_get_children(GTK_CONTAINER(links)) != nullptr
                                                       ? GTK_BUTTONBOX_END
                                                       : GTK_BUTTONBOX_CENTER);
    gtk_box_pack_start(GTK_BOX(outer), row, FALSE, FALSE, 0);
    if (!model.verificationText.empty()) {
        GtkWidget* box = gtk_check_button_new_with_mnemonic(
            mnemonicOf(SuperMessageParseMnemonics(model.verificationText)).c_str());
        gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(box), model.verificationChecked ? TRUE : FALSE);
        gtk_widget_set_sensitive(box, FALSE);  // no caller asks for its state
        g_signal_connect(box, "toggled", G_CALLBACK(onVerification), run);
        run->verification = box;
        gtk_box_pack_start(GTK_BOX(outer), box, FALSE, FALSE, 0);
    }
    // A footer icon alone does not bring up the footer; it needs a footer text or an expander
    // placed there.
    if (!model.footer.text.empty() || (expandedArea != nullptr && model.expandedInFooter)) {
        gtk_box_pack_start(GTK_BOX(outer), gtk_separator_new(GTK_ORIENTATION_HORIZONTAL), FALSE, FALSE, 0);
        GtkWidget* footer = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
        if (const char* icon = iconName(model.footerIcon)) {
            run->footerImage = gtk_image_new_from_icon_name(icon, GTK_ICON_SIZE_SMALL_TOOLBAR);
            gtk_box_pack_start(GTK_BOX(footer), run->footerImage, FALSE, FALSE, 0);
        }
        if (!model.footer.text.empty()) {
            run->footerText = textLabel(model.footer, run);
            gtk_box_pack_start(GTK_BOX(footer), run->footerText, TRUE, TRUE, 0);
        }
        gtk_box_pack_start(GTK_BOX(outer), footer, FALSE, FALSE, 0);
        if (expandedArea != nullptr && model.expandedInFooter) {
            gtk_box_pack_start(GTK_BOX(outer), expandedArea, FALSE, FALSE, 0);
        }
    }
    // Done last because the button must already be inside the window to become its default and
    // take the focus. If defaultButton matches no index, GTK chooses the focus itself.
    if (defaultWidget != nullptr) {
        gtk_widget_set_can_default(defaultWidget, TRUE);
        gtk_window_set_default(GTK_WINDOW(window), defaultWidget);
        gtk_widget_grab_focus(defaultWidget);
    }
}

// The progress window. GTK belongs to the thread that started it (the main thread): the window
// is made, kept alive and destroyed there, and the engine runs on a worker thread meanwhile.
class GtkProgress : public IOvUninstallProgress {
public:
    explicit GtkProgress(std::thread::id gtkThread) : m_gtkThread(gtkThread) {}
    ~GtkProgress() override {
        // Destroys the window if finish was not called. finish clears the pointer, so the window
        // is not destroyed twice.
        if (m_window != nullptr && _onGtkThread()) {
            gtk_widget_destroy(m_window);
        }
    }
    bool start(const std::string& caption, const std::string& text) override {
        if (!_onGtkThread()) {
            return false;
        }
        m_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(m_window), caption.c_str());
        gtk_window_set_position(GTK_WINDOW(m_window), GTK_WIN_POS_CENTER);
        gtk_window_set_default_size(GTK_WINDOW(m_window), 420, 90);
        gtk_window_set_icon_name(GTK_WINDOW(m_window), "system-software-install");
        GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 16);
        gtk_container_set_border_width(GTK_CONTAINER(box), 16);
        gtk_box_pack_start(GTK_BOX(box),
                           gtk_image_new_from_icon_name("system-software-install", GTK_ICON_SIZE_DND), FALSE,
                           FALSE, 0);
        gtk_box_pack_start(GTK_BOX(box), gtk_label_new(text.c_str()), FALSE, FALSE, 0);
        gtk_container_add(GTK_CONTAINER(m_window), box);
        g_signal_connect(m_window, "delete-event", G_CALLBACK(onClose), nullptr);
        gtk_widget_show_all(m_window);
        // No main loop runs at this point, so pending events are handled by hand to let the window
        // begin to appear before the engine starts.
        _pump();
        return true;
    }
    bool runWhileShown(const std::function<bool()>& engine) override {
        // Without a window, or off the GTK thread, the engine still runs, but directly on the
        // calling thread. Its result is the same to the caller.
        if (m_window == nullptr || !_onGtkThread()) {
            return engine();
        }
        std::atomic<bool> done{false};
        bool result = false;
        // The lambda borrows done, result and engine from this frame, so the thread must be joined
        // before the method returns. The result is stored before done is set. engine must not let
        // an exception out, because one leaving a thread's function terminates the program.
        std::thread worker([&] {
            result = engine();
            done = true;
        });
        // Keeps the window drawn and responsive while the worker is busy. The sleep avoids a busy
        // loop and can delay the return by about 50 ms after the engine finishes.
        while (!done) {
            _pump();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        worker.join();
        return result;
    }
    void finish(int) override {
        if (m_window != nullptr && _onGtkThread()) {
            gtk_widget_destroy(m_window);
            // Cleared so that the destructor leaves the window alone and a later runWhileShown
            // takes the direct path. The events handled next let the window leave the screen.
            m_window = nullptr;
            _pump();
        }
    }

private:
    static gboolean onClose(GtkWidget*, GdkEvent*, gpointer) {
        // _Exit runs no destructors and no exit handlers, so nothing waits for the worker thread.
        std::_Exit(0);  // closing the window ends the uninstall, as Ctrl-C does
    }
    static void _pump() {
        // Handles what is already queued and returns; passing FALSE keeps an iteration from
        // blocking when nothing is left.
        while (gtk_events_pending()) {
            gtk_main_iteration_do(FALSE);
        }
    }
    // Every GTK call of the window comes from the thread that owns GTK; a call from elsewhere is
    // refused (and said) rather than made.
    bool _onGtkThread() const {
        if (std::this_thread::get_id() == m_gtkThread) {
            return true;
        }
        std::cerr << "The progress window is used off the thread that owns GTK; not touching it." << std::endl;
        return false;
    }

    std::thread::id m_gtkThread;
    GtkWidget* m_window = nullptr;
};

}  // namespace

SuperMessageResult OvMessageBoxGtk::run(SuperMessageDialog& dialog) {
    if (!gtkReady()) {
        return kSuperMessageFail;
    }
    // Run lives on this stack frame, while the signals, the timers and the dialog's view all point
    // to it. Everything after the loop serves to cut these ties before the frame ends.
    Run run(&dialog, g_main_loop_new(nullptr, FALSE));
    buildDialog(&run);
    dialog.setWindow(run.window);
    // Window and view are set before the dialog is told that it was created, so a callback that
    // changes the model at once already reaches the widgets.
    dialog.setView(&run);
    guint timer = 0;
    if (dialog.model().timer) {
        run.timerStart = g_get_monotonic_time();
        timer = g_timeout_add(kTimerMs, onTimer, &run);
    }
    gtk_widget_show_all(run.window);
    gtk_window_present(GTK_WINDOW(run.window));
    dialog.notifyCreated();
    // The creation callback may already have ended the dialog. A quit sent before the loop runs is
    // lost, so starting the loop then would leave it waiting for an end that has already happened.
    if (!dialog.ended()) {
        g_main_loop_run(run.loop);
    }
    if (timer != 0) {
        g_source_remove(timer);
    }
    // Each call removes one source with this data pointer, hence the loop. It catches the pulse
    // timer, whose id was not kept and which would otherwise fire with a dangling pointer.
    while (g_source_remove_by_user_data(&run)) {
    }
    gtk_widget_destroy(run.window);
    // With the main loop over, these iterations let the destroyed window disappear from the screen
    // before the caller continues.
    while (gtk_events_pending()) {
        gtk_main_iteration_do(FALSE);
    }
    dialog.setView(nullptr);
    dialog.setWindow(nullptr);
    g_main_loop_unref(run.loop);
    // Says only that the dialog was shown and has ended; the user's choice is not part of this
    // result.
    return kSuperMessageOk;
}

std::unique_ptr<IOvUninstallProgress> OvGtkStart(int& argc, char**& argv) {
    // Takes the arguments by reference because GTK removes the options it recognises from them. On
    // null no backend has been registered, and the caller has to do without GTK windows.
    if (!SuperMessageDisplayPresent() || !gtk_init_check(&argc, &argv)) {
        return nullptr;
    }
    // Static because the registered pointer must stay valid after this function returns.
    static OvMessageBoxGtk backend;
    SuperMessageSetWindowBackend(&backend);
    // The calling thread is recorded as the owner of GTK, so this function must be called on the
    // thread that will later use the progress window.
    return std::make_unique<GtkProgress>(std::this_thread::get_id());
}
