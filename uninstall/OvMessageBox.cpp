/*
 * Shows a message box described by a configuration and reports which button ended it.
 * SuperMessageBuildModel resolves the configuration into a model of plain texts, markers and
 * buttons, and SuperMessageDialog holds that model together with the caller's callback.
 * SuperMessageBox then lets one of several front ends drive the dialog: a window backend, a script
 * of button ids, the console, or a plain cancel when nobody can answer. Presses in the script, the
 * console and sent messages go through SuperMessageDialog::click, where the callback may refuse
 * them. The process-wide settings are guarded by g_lock, which is not held while a dialog runs.
 */
#include "OvMessageBox.h"

#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iostream>
#include <mutex>

#include "QBLocaleLangId.h"
#include "QBLocalizedMessages.h"

namespace {

// Read by position: 0 to 5 through CommonButton::label, 6 and 7 for the expander. The German table
// must keep the same order. "&" marks the mnemonic letter for SuperMessageParseMnemonics.
const std::vector<std::string> kEnglishLabels = {
    "OK",     "&Yes",         "&No",           "&Retry",         "Cancel",
    "&Close", "See &details", "Hide &details", "Please wait...", "Error",
};
const std::vector<std::string> kGermanLabels = {
    "OK",
    "&Ja",
    "&Nein",
    "&Wiederholen",
    "Abbrechen",
    "&Schließen",
    "&Details zeigen",
    "&Details ausblenden",
    "Bitte warten...",
    "Fehler",
};
constexpr uint16_t kEnglishLangId = 0x409;
constexpr uint16_t kGermanLangId = 0x407;
constexpr uint16_t kPrimaryLanguageMask = 0x3FF;
// Counted in characters, not bytes, and before the arrow is added: a label of 125 characters still
// gets its arrow, one of 126 does not.
constexpr size_t kExpanderArrowLimit = 126;

// Ties a bit of dwCommonButtons to the id that a press reports and to the label's position in the
// language tables.
struct CommonButton {
    uint32_t flag;
    int32_t id;
    int label;
};
// The order here is the order in which the buttons are appended to the model, and so their order
// and numbers on the console, whatever the order of the flag bits.
constexpr CommonButton kCommonButtons[] = {
    {kSuperMessageOkButton, kSuperMessageIdOk, 0},
    {kSuperMessageYesButton, kSuperMessageIdYes, 1},
    {kSuperMessageNoButton, kSuperMessageIdNo, 2},
    {kSuperMessageRetryButton, kSuperMessageIdRetry, 3},
    {kSuperMessageCancelButton, kSuperMessageIdCancel, 4},
    {kSuperMessageCloseButton, kSuperMessageIdClose, 5},
};

// Guards the settings below. It is not recursive, so it must be released before a callback runs:
// the callback may open another box or change the script.
std::mutex g_lock;
// Not owned. SuperMessageBox copies the pointer under the lock and uses it after releasing it, so
// the backend must outlive any box still running.
ISuperMessageBackend* g_window = nullptr;
// Separate from g_scriptEnabled: a script set as disabled still counts as set, and so keeps
// QB_MESSAGEBOX_SCRIPT from being used.
bool g_scriptSet = false;
bool g_scriptEnabled = false;
// Shared by all boxes of the process; each answer is removed as it is used, and what one box
// leaves over goes to the next.
std::deque<int32_t> g_script;
std::istream* g_consoleIn = nullptr;
std::ostream* g_consoleOut = nullptr;

// A text of the configuration: null is empty, a value up to 0xFFFF a localized message.
std::string textOf(const char* text) {
    const auto value = reinterpret_cast<uintptr_t>(text);
    if (value == 0) {
        return {};
    }
    // A message number travels in the pointer itself, so such a value must never be dereferenced.
    if (value <= 0xFFFF) {
        return QBInstallerHelper_::QBLocalized(static_cast<int>(value));
    }
    return text;
}

// Counts the bytes that do not continue a UTF-8 sequence (10xxxxxx), so "é" with its two bytes
// counts once.
size_t countCharacters(const std::string& text) {
    size_t count = 0;
    for (unsigned char c : text) {
        count += (c & 0xC0) != 0x80 ? 1 : 0;
    }
    return count;
}

// The character that starts at text[at] (UTF-8), and its length.
char32_t characterAt(const std::string& text, size_t at, size_t& length) {
    const auto first = static_cast<unsigned char>(text[at]);
    length = first < 0x80 ? 1 : first >= 0xF0 ? 4 : first >= 0xE0 ? 3 : first >= 0xC0 ? 2 : 1;
    // A sequence cut off by the end of the text is taken as a single byte, as is a stray
    // continuation byte, so length is at least 1 and stays within the text.
    if (at + length > text.size()) {
        length = 1;
        return first;
    }
    if (length == 1) {
        return first;
    }
    // The mask keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4.
    // For C3 A9 this gives 3, then (3 << 6) | 0x29 = 0xE9.
    char32_t value = first & (0x7F >> length);
    for (size_t i = 1; i < length; ++i) {
        value = (value << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
    }
    return value;
}

// Only the text is lowered, so the prefix must be given in lower case.
bool startsWithNoCase(const std::string& text, size_t at, const char* prefix) {
    const size_t length = std::strlen(prefix);
    if (at + length > text.size()) {
        return false;
    }
    for (size_t i = 0; i < length; ++i) {
        if (std::tolower(static_cast<unsigned char>(text[at + i])) != prefix[i]) {
            return false;
        }
    }
    return true;
}

size_t findNoCase(const std::string& text, size_t from, const char* needle) {
    for (size_t at = from; at < text.size(); ++at) {
        if (startsWithNoCase(text, at, needle)) {
            return at;
        }
    }
    return std::string::npos;
}

// A missing text borrows the one for the other state before the localized fallback is used, so a
// caller who sets just one text sees it in both states.
SuperMessageText expanderLabel(const std::string& own, const std::string& other, const std::string& fallback,
                               const char* arrow) {
    std::string label = !own.empty() ? own : !other.empty() ? other : fallback;
    if (countCharacters(label) < kExpanderArrowLimit) {
        label += arrow;
    }
    return SuperMessageParseMnemonics(label);
}

// Takes the decimal numbers out of the text and skips whatever else stands between them, so "6, 7"
// and "6;7" both give 6 and 7.
std::deque<int32_t> scriptFromEnvironment() {
    std::deque<int32_t> ids;
    const char* text = std::getenv("QB_MESSAGEBOX_SCRIPT");
    if (text == nullptr) {
        return ids;
    }
    while (*text != '\0') {
        char* end = nullptr;
        const long id = std::strtol(text, &end, 10);
        if (end == text) {
            ++text;
            continue;
        }
        ids.push_back(static_cast<int32_t>(id));
        text = end;
    }
    return ids;
}

// Answers from the script; a dialog that the script does not end fails.
SuperMessageResult runScripted(SuperMessageDialog& dialog) {
    while (!dialog.ended()) {
        // The lock covers only the removal of the id. The click below runs the caller's callback,
        // and a box opened from there takes its own answers from the same queue, which would
        // deadlock with the lock held.
        int32_t id;
        {
            const std::lock_guard<std::mutex> hold(g_lock);
            if (g_script.empty()) {
                break;
            }
            id = g_script.front();
            g_script.pop_front();
        }
        // Cancel is accepted without a button of that id when the dialog is cancellable, like
        // closing a window. Otherwise the id needs an enabled button.
        bool offered = id == kSuperMessageIdCancel && dialog.model().cancellable;
        for (const SuperMessageModel::Button& button : dialog.model().buttons) {
            offered = offered || (button.id == id && button.enabled);
        }
        // A script that does not fit the dialog fails at once instead of trying its next id; the
        // unfit id has already been used up.
        if (!offered) {
            return kSuperMessageFail;
        }
        // When the callback refuses the press, the dialog stays open and the loop goes on with the
        // next id.
        dialog.click(id);
    }
    return dialog.ended() ? kSuperMessageOk : kSuperMessageFail;
}

// A label as the console shows it: the mnemonic letter in brackets, links as their text.
std::string consoleText(const SuperMessageText& text) {
    std::string out;
    size_t marker = 0;
    // Runs one step past the last byte, because an end marker may stand at the end of the text:
    // "&X" is parsed to "X" with markers at 0 and 1 and shown as "[X]".
    for (size_t at = 0; at <= text.text.size(); ++at) {
        // Advances through the markers once, which relies on their being stored in ascending
        // position.
        for (; marker < text.markers.size() && text.markers[marker].position == at; ++marker) {
            switch (text.markers[marker].kind) {
                case SuperMessageMarker::Kind::UnderlineStart:
                    out += '[';
                    break;
                case SuperMessageMarker::Kind::UnderlineEnd:
                    out += ']';
                    break;
                default:
                    break;
            }
        }
        if (at < text.text.size()) {
            out += text.text[at];
        }
    }
    return out;
}

// Folds ASCII only; other letters must be typed in the same case as in the label.
char32_t lower(char32_t c) {
    return c < 0x80 ? static_cast<char32_t>(std::tolower(static_cast<int>(c))) : c;
}

SuperMessageResult runConsole(SuperMessageDialog& dialog, std::istream& in, std::ostream& out) {
    // A reference, so buttons that the callback enables or disables during a click show up in the
    // next round. The texts above the buttons are printed once.
    const SuperMessageModel& model = dialog.model();
    out << "== " << model.caption << " ==\n";
    for (const SuperMessageText* text : {&model.mainInstruction, &model.content}) {
        if (!text->text.empty()) {
            out << consoleText(*text) << "\n";
        }
    }
    if (!model.expandedInformation.text.empty()) {
        out << consoleText(model.expandedInformation) << "\n";
    }
    if (!model.footer.text.empty()) {
        out << consoleText(model.footer) << "\n";
    }
    while (!dialog.ended()) {
        for (size_t i = 0; i < model.buttons.size(); ++i) {
            out << "  " << (i + 1) << ") " << consoleText(model.buttons[i].label)
                << (i == model.defaultButton ? " (default)" : "") << "\n";
        }
        out << "Choice: " << std::flush;
        std::string line;
        // At the end of the input no further answer can come, so the dialog is cancelled. If it
        // cannot be cancelled or the callback refuses, it fails rather than asking forever;
        // otherwise the loop condition ends it.
        if (!std::getline(in, line)) {
            out << "\n";
            if (!dialog.cancel()) {
                return kSuperMessageFail;
            }
            continue;
        }
        // Also removes the "\r" of a line that ends in CR LF, so that such a line still counts as
        // empty.
        while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) {
            line.pop_back();
        }
        const SuperMessageModel::Button* chosen = nullptr;
        if (line.empty()) {
            // Needs at least one button, which SuperMessageBuildModel provides.
            chosen = &model.buttons[model.defaultButton];
        } else if (std::isdigit(static_cast<unsigned char>(line[0]))) {
            const long number = std::strtol(line.c_str(), nullptr, 10);
            // The numbers shown start at 1. Checking the range before the cast also rejects 0 and
            // the clamped result of an overflowing number.
            if (number >= 1 && static_cast<size_t>(number) <= model.buttons.size()) {
                chosen = &model.buttons[static_cast<size_t>(number) - 1];
            }
        } else {
            size_t length = 0;
            // Only the first character is compared, so "yes" chooses "&Yes" just as "y" does.
            const char32_t letter = lower(characterAt(line, 0, length));
            for (const SuperMessageModel::Button& button : model.buttons) {
                if (button.label.mnemonic != 0 && lower(button.label.mnemonic) == letter) {
                    chosen = &button;
                }
            }
        }
        if (chosen != nullptr && chosen->enabled) {
            dialog.click(chosen->id);
        } else {
            out << "Please choose one of the buttons.\n";
        }
    }
    return kSuperMessageOk;
}

}  // namespace

// Looks only at the environment and opens no connection; a variable that is set but empty counts
// as absent.
bool SuperMessageDisplayPresent() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0') {
            return true;
        }
    }
    return false;
}

// "&Yes" becomes "Yes" with the mnemonic Y and underline markers at 0 and 1. "&&" gives a plain
// "&", and a single "&" at the very end is dropped.
SuperMessageText SuperMessageParseMnemonics(const std::string& label) {
    SuperMessageText out;
    size_t underlined = std::string::npos;
    size_t underlinedLength = 0;
    for (size_t at = 0; at < label.size(); ++at) {
        if (label[at] != '&') {
            out.text += label[at];
            continue;
        }
        if (at + 1 < label.size() && label[at + 1] == '&') {
            out.text += '&';
            ++at;
            continue;
        }
        if (at + 1 < label.size()) {
            // The position is taken in the output, where the "&" is gone; the letter itself is
            // appended by the next round. A later "&" replaces an earlier one, so a label has at
            // most one mnemonic.
            underlined = out.text.size();
            out.mnemonic = characterAt(label, at + 1, underlinedLength);
        }
    }
    if (underlined != std::string::npos) {
        out.markers.push_back({underlined, SuperMessageMarker::Kind::UnderlineStart, {}});
        // The length is in bytes, so the end marker falls behind the whole character when the
        // letter is not ASCII.
        out.markers.push_back({underlined + underlinedLength, SuperMessageMarker::Kind::UnderlineEnd, {}});
    }
    return out;
}

// Takes the tags out and records each link as a pair of markers in the remaining text: 'See <a
// href="x">here</a>.' becomes "See here." with LinkStart at 4, carrying the target x, and LinkEnd
// at 8.
SuperMessageText SuperMessageParseAnchors(const std::string& text, bool links) {
    SuperMessageText out;
    if (!links) {
        out.text = text;
        return out;
    }
    size_t at = 0;
    while (at < text.size()) {
        const size_t open = findNoCase(text, at, "<a href=\"");
        // 9 is the length of the opening tag up to its quote. A part that is not found passes npos
        // on, so the single check of close covers all three.
        const size_t targetStart = open == std::string::npos ? open : open + 9;
        const size_t targetEnd = open == std::string::npos ? open : text.find("\">", targetStart);
        const size_t close =
            targetEnd == std::string::npos ? targetEnd : findNoCase(text, targetEnd + 2, "</a>");
        if (close == std::string::npos) {
            // Without a complete link ahead, the rest is kept as it stands, tags included.
            out.text.append(text, at, std::string::npos);
            break;
        }
        out.text.append(text, at, open - at);
        out.markers.push_back({out.text.size(), SuperMessageMarker::Kind::LinkStart,
                               text.substr(targetStart, targetEnd - targetStart)});
        out.text.append(text, targetEnd + 2, close - targetEnd - 2);
        out.markers.push_back({out.text.size(), SuperMessageMarker::Kind::LinkEnd, {}});
        at = close + 4;
    }
    return out;
}

const std::vector<std::string>& SuperMessageButtonLabels(uint16_t langId) {
    if (langId == kGermanLangId || langId == kEnglishLangId) {
        return langId == kGermanLangId ? kGermanLabels : kEnglishLabels;
    }
    // The low ten bits name the language without its region: 0xC07 and 0x407 both give 7 and so
    // the German labels. Every other language gets English.
    const uint16_t primary = langId & kPrimaryLanguageMask;
    if (primary == (kGermanLangId & kPrimaryLanguageMask)) {
        return kGermanLabels;
    }
    return kEnglishLabels;
}

SuperMessageModel SuperMessageBuildModel(const SuperMessageConfig& config, uint16_t langId) {
    const std::vector<std::string>& labels = SuperMessageButtonLabels(langId);
    const bool links = (config.dwFlags & kSuperMessageEnableHyperlinks) != 0;
    const bool commandLinks =
        (config.dwFlags & (kSuperMessageUseCommandLinks | kSuperMessageUseCommandLinksNoIcon)) != 0;
    SuperMessageModel model;
    model.caption = textOf(config.pszWindowTitle);
    // Without a title the box carries the program's file name. readlink adds no NUL, so the string
    // is built from the returned length; a failure leaves the caption empty.
    if (model.caption.empty()) {
        char path[4096];
        const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
        const std::string self = length > 0 ? std::string(path, static_cast<size_t>(length)) : "";
        // Without a "/" rfind gives npos, and adding 1 wraps it to 0, which keeps the whole
        // string.
        model.caption = self.substr(self.rfind('/') + 1);
    }
    model.mainIcon = config.mainIcon;
    model.footerIcon = config.footerIcon;
    model.mainInstruction.text = textOf(config.pszMainInstruction);
    model.content = SuperMessageParseAnchors(textOf(config.pszContent), links);
    model.expandedInformation = SuperMessageParseAnchors(textOf(config.pszExpandedInformation), links);
    model.footer = SuperMessageParseAnchors(textOf(config.pszFooter), links);
    // Cancelling is possible through the flag, through the common Cancel button or, in the loop
    // below, through a custom button with the Cancel id.
    model.cancellable = (config.dwFlags & kSuperMessageAllowCancellation) != 0 ||
                        (config.dwCommonButtons & kSuperMessageCancelButton) != 0;
    for (uint32_t i = 0; config.pButtons != nullptr && i < config.cButtons; ++i) {
        const SuperMessageButton& button = config.pButtons[i];
        model.buttons.push_back({button.id, SuperMessageParseMnemonics(textOf(button.text)), commandLinks});
        model.cancellable = model.cancellable || button.id == kSuperMessageIdCancel;
    }
    for (size_t i = 0; i < model.buttons.size(); ++i) {
        if (model.buttons[i].id == config.nDefaultButton) {
            model.defaultButton = i;
            break;
        }
    }
    for (const CommonButton& common : kCommonButtons) {
        if ((config.dwCommonButtons & common.flag) != 0) {
            model.buttons.push_back({common.id, SuperMessageParseMnemonics(labels[common.label]), false});
        }
    }
    // Every model has at least one button, which runConsole relies on when it reads the default
    // one.
    if (model.buttons.empty()) {
        model.buttons.push_back({kSuperMessageIdOk, SuperMessageParseMnemonics(labels[0]), false});
    }
    for (uint32_t i = 0; config.pRadioButtons != nullptr && i < config.cRadioButtons; ++i) {
        const SuperMessageButton& radio = config.pRadioButtons[i];
        model.radioButtons.push_back({radio.id, SuperMessageParseMnemonics(textOf(radio.text)), false});
    }
    // The first radio button is checked unless the configured default names an existing one; an
    // unknown id therefore falls back to the first.
    if ((config.dwFlags & kSuperMessageNoDefaultRadioButton) == 0 && !model.radioButtons.empty()) {
        model.checkedRadio = model.radioButtons.front().id;
        for (const SuperMessageModel::Button& radio : model.radioButtons) {
            if (radio.id == config.nDefaultRadioButton) {
                model.checkedRadio = radio.id;
                break;
            }
        }
    }
    model.verificationText = textOf(config.pszVerificationText);
    model.verificationChecked = (config.dwFlags & kSuperMessageVerificationChecked) != 0;
    // Both texts are resolved before either label is built, since each label may fall back to the
    // other text.
    const std::string expandedText = textOf(config.pszExpandedControlText);
    const std::string collapsedText = textOf(config.pszCollapsedControlText);
    model.collapsedLabel = expanderLabel(collapsedText, expandedText, labels[6], " »");
    model.expandedLabel = expanderLabel(expandedText, collapsedText, labels[7], " «");
    model.expanded = (config.dwFlags & kSuperMessageExpandedByDefault) != 0;
    model.expandedInFooter = (config.dwFlags & kSuperMessageExpandFooterArea) != 0;
    // The marquee flag alone is enough to show a bar.
    model.progressBar =
        (config.dwFlags & (kSuperMessageShowProgressBar | kSuperMessageShowMarqueeProgressBar)) != 0;
    model.marquee = (config.dwFlags & kSuperMessageShowMarqueeProgressBar) != 0;
    model.links = links;
    model.timer = (config.dwFlags & kSuperMessageCallbackTimer) != 0;
    model.minimizable = (config.dwFlags & kSuperMessageCanBeMinimized) != 0;
    return model;
}

SuperMessageDialog::SuperMessageDialog(const SuperMessageConfig& config, SuperMessageModel model)
    : m_callback(config.pfCallback), m_data(config.lpCallbackData), m_model(std::move(model)) {}

// Sends the two creation notifications at most once. The flag is set first, so a callback that
// leads back here does not repeat them.
void SuperMessageDialog::notifyCreated() {
    if (!m_created) {
        m_created = true;
        notify(kSuperMessageDialogConstructed);
        notify(kSuperMessageCreated);
    }
}

int32_t SuperMessageDialog::notify(uint32_t notification, uintptr_t wParam, intptr_t lParam) {
    return m_callback != nullptr ? m_callback(this, notification, wParam, lParam, m_data) : 0;
}

// Asks the callback first: any answer other than 0 keeps the dialog open and gives false. After
// the dialog has ended, further clicks change nothing, notify nobody and give true.
bool SuperMessageDialog::click(int32_t id) {
    if (m_ended) {
        return true;
    }
    if (notify(kSuperMessageButtonClicked, static_cast<uintptr_t>(id)) != 0) {
        return false;
    }
    m_result = id;
    m_ended = true;
    return true;
}

// Changes the model first and then has the view redraw the part concerned. Results are 0 except
// for the progress position, which gives the previous one.
intptr_t SuperMessageDialog::handleMessage(uint32_t message, uintptr_t wParam, intptr_t lParam) {
    using Part = ISuperMessageView::Part;
    const auto refresh = [this](Part part) {
        // Without a view the change to the model is all that happens.
        if (m_view != nullptr) {
            m_view->refresh(part);
        }
    };
    const auto id = static_cast<int32_t>(wParam);
    switch (message) {
        case kSuperMessageClickButton:
            // The view is told to end only when the press was accepted; a refused one leaves the
            // window as it is.
            if (click(id)) {
                refresh(Part::End);
            }
            return 0;
        case kSuperMessageSetProgressBarRange:
            // The range is packed into lParam, the minimum in the low 16 bits and the maximum in
            // the next 16: 0x00640000 means 0 to 100.
            m_model.progressMin = static_cast<int>(lParam & 0xFFFF);
            m_model.progressMax = static_cast<int>((lParam >> 16) & 0xFFFF);
            refresh(Part::Progress);
            return 0;
        case kSuperMessageSetProgressBarPos: {
            const int previous = m_model.progressPos;
            m_model.progressPos = static_cast<int>(wParam);
            refresh(Part::Progress);
            return previous;
        }
        case kSuperMessageSetProgressBarMarquee:
            m_model.marquee = wParam != 0;
            refresh(Part::Progress);
            return 0;
        case kSuperMessageSetElementText:
        case kSuperMessageUpdateElementText: {
            // Resolved as in the configuration, so lParam may also carry a message number, and
            // null empties the element.
            const std::string text = textOf(reinterpret_cast<const char*>(lParam));
            switch (wParam) {
                case kSuperMessageContent:
                    // Uses the link setting of the original configuration, so a text set later is
                    // parsed like the first one.
                    m_model.content = SuperMessageParseAnchors(text, m_model.links);
                    break;
                case kSuperMessageExpandedInformation:
                    m_model.expandedInformation = SuperMessageParseAnchors(text, m_model.links);
                    break;
                case kSuperMessageFooter:
                    m_model.footer = SuperMessageParseAnchors(text, m_model.links);
                    break;
                case kSuperMessageMainInstruction:
                    m_model.mainInstruction.text = text;
                    // Markers hold positions in the old text and would not fit the new one.
                    m_model.mainInstruction.markers.clear();
                    break;
                default:
                    // An unknown element changes nothing, so no redraw is requested.
                    return 0;
            }
            refresh(Part::Texts);
            return 0;
        }
        case kSuperMessageClickRadioButton:
            m_model.checkedRadio = id;
            refresh(Part::Radio);
            return 0;
        case kSuperMessageEnableButton:
        case kSuperMessageEnableRadioButton:
            for (SuperMessageModel::Button& button :
                 message == kSuperMessageEnableButton ? m_model.buttons : m_model.radioButtons) {
                if (button.id == id) {
                    button.enabled = lParam != 0;
                }
            }
            refresh(message == kSuperMessageEnableButton ? Part::Buttons : Part::Radio);
            return 0;
        case kSuperMessageClickVerification:
            m_model.verificationChecked = wParam != 0;
            refresh(Part::Verification);
            return 0;
        case kSuperMessageUpdateIcon:
            (wParam == 0 ? m_model.mainIcon : m_model.footerIcon) = lParam;
            refresh(Part::Icons);
            return 0;
        case kSuperMessageSetElevationRequired:
            return 0;  // accepted, no effect
        case kSuperMessageNavigatePage:
        case kSuperMessageSetMarqueeProgressBar:
        case kSuperMessageSetProgressBarState:
            std::cerr << "SuperMessage: nicht implementiert" << std::endl;
            return 0;
        default:
            return 0;
    }
}

// The pointer must be the dialog that the callback received as its first argument, since the cast
// is unchecked; null gives 0.
intptr_t SuperMessageSendMessage(void* dialog, uint32_t message, uintptr_t wParam, intptr_t lParam) {
    return dialog != nullptr
               ? static_cast<SuperMessageDialog*>(dialog)->handleMessage(message, wParam, lParam)
               : 0;
}

// Goes through click, so the callback can refuse a cancel like any other press. False also when
// the dialog is not cancellable.
bool SuperMessageDialog::cancel() {
    return m_model.cancellable && click(kSuperMessageIdCancel);
}

void SuperMessageSetWindowBackend(ISuperMessageBackend* backend) {
    const std::lock_guard<std::mutex> hold(g_lock);
    g_window = backend;
}

// Replaces the answers still waiting. With enabled false, boxes go back to the window or the
// console, and the environment script stays unused.
void SuperMessageSetScript(const std::vector<int32_t>& ids, bool enabled) {
    const std::lock_guard<std::mutex> hold(g_lock);
    g_scriptSet = true;
    g_scriptEnabled = enabled;
    g_script.assign(ids.begin(), ids.end());
}

// The streams are not owned and are used after the lock is released, so they must outlive any box
// still running. Null goes back to the standard streams.
void SuperMessageSetConsole(std::istream* in, std::ostream* out) {
    const std::lock_guard<std::mutex> hold(g_lock);
    g_consoleIn = in;
    g_consoleOut = out;
}

SuperMessageResult SuperMessageBox(const SuperMessageConfig* config, int32_t* pressed) {
    // The size shows that the caller filled in the structure with the same layout; nothing else in
    // it is read before this check.
    if (config == nullptr || config->cbSize != sizeof(SuperMessageConfig)) {
        return kSuperMessageInvalidArg;
    }
    // Determined at the first box and kept, so all boxes of the process use one language.
    static const uint16_t langId = QBUserDefaultUILanguage();
    SuperMessageDialog dialog(*config, SuperMessageBuildModel(*config, langId));

    bool scripted;
    ISuperMessageBackend* window;
    std::istream* in;
    std::ostream* out;
    {
        const std::lock_guard<std::mutex> hold(g_lock);
        // The environment is read at most once, and only when no script was set by a call;
        // otherwise each box would start the script from its beginning.
        if (!g_scriptSet && std::getenv("QB_MESSAGEBOX_SCRIPT") != nullptr) {
            g_scriptSet = true;
            g_scriptEnabled = true;
            g_script = scriptFromEnvironment();
        }
        scripted = g_scriptSet && g_scriptEnabled;
        window = g_window;
        in = g_consoleIn;
        out = g_consoleOut;
    }
    // An input stream set by the caller counts as a terminal. Otherwise standard input and output
    // must both be one, since the dialog prints and waits for a reply.
    const bool terminal = in != nullptr || (::isatty(0) == 1 && ::isatty(1) == 1);

    SuperMessageResult result;
    // A script goes before the window, and the emulation flag forces the other ways even with a
    // display present.
    if (window != nullptr && !scripted && SuperMessageDisplayPresent() &&
        (config->dwFlags & kSuperMessageForceEmulation) == 0) {
        result = window->run(dialog);  // notifies the creation once its window exists
    } else {
        dialog.notifyCreated();
        if (scripted) {
            result = runScripted(dialog);
        } else if (terminal) {
            result = runConsole(dialog, in != nullptr ? *in : std::cin, out != nullptr ? *out : std::cout);
        } else {
            // With nobody to ask, only a cancellable dialog can end, and only if the callback
            // agrees.
            result = dialog.cancel() ? kSuperMessageOk : kSuperMessageFail;
        }
    }
    // Pairs with the creation notifications and is sent on failure too, so the callback can
    // release what it set up. A window that never came into being sends neither.
    if (dialog.created()) {
        dialog.notify(kSuperMessageDestroyed);
    }
    // A front end's success counts only if a button really ended the dialog; *pressed is left
    // untouched on failure.
    if (result == kSuperMessageOk && dialog.ended()) {
        if (pressed != nullptr) {
            *pressed = dialog.result();
        }
        return kSuperMessageOk;
    }
    return kSuperMessageFail;
}
