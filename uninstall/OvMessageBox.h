// SuperMessageBox: the uninstaller's message box, a task dialog with a title, an icon, a main
// instruction, a content text, buttons (push buttons or command links), radio buttons, a
// verification box, an expandable area, a footer and a progress bar; it answers the id of the
// button that ended it.
//
// Back-ends, chosen per call: the scripted answers when a script is set (SuperMessageSetScript or
// QB_MESSAGEBOX_SCRIPT, "200,2": one id after the other across dialogs); else the window back-end
// (a GTK 3 dialog, registered by the program) when a display is present (DISPLAY or
// WAYLAND_DISPLAY) and flag kSuperMessageForceEmulation is clear; else the console when standard
// input and output are terminals; else none: the dialog ends cancelled (id 2 where cancellation
// is allowed, else E_FAIL), so a headless confirmation never goes ahead.
//
// Texts are UTF-8; a text "pointer" of at most 0xFFFF is the number of a localized message.
// One dialog at a time per thread; the script and the back-end registry are process-wide and
// locked.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

using SuperMessageResult = int32_t;  // HRESULT
inline constexpr SuperMessageResult kSuperMessageOk = 0;
inline constexpr SuperMessageResult kSuperMessageInvalidArg = static_cast<int32_t>(0x80070057u);
inline constexpr SuperMessageResult kSuperMessageFail = static_cast<int32_t>(0x80004005u);

// dwFlags
inline constexpr uint32_t kSuperMessageEnableHyperlinks = 0x1;
inline constexpr uint32_t kSuperMessageAllowCancellation = 0x8;
inline constexpr uint32_t kSuperMessageUseCommandLinks = 0x10;
inline constexpr uint32_t kSuperMessageUseCommandLinksNoIcon = 0x20;
inline constexpr uint32_t kSuperMessageExpandFooterArea = 0x40;
inline constexpr uint32_t kSuperMessageExpandedByDefault = 0x80;
inline constexpr uint32_t kSuperMessageVerificationChecked = 0x100;
inline constexpr uint32_t kSuperMessageShowProgressBar = 0x200;
inline constexpr uint32_t kSuperMessageShowMarqueeProgressBar = 0x400;
inline constexpr uint32_t kSuperMessageCallbackTimer = 0x800;
inline constexpr uint32_t kSuperMessageNoDefaultRadioButton = 0x4000;
inline constexpr uint32_t kSuperMessageCanBeMinimized = 0x8000;
inline constexpr uint32_t kSuperMessageForceEmulation = 0x40000000;

// dwCommonButtons
inline constexpr uint32_t kSuperMessageOkButton = 0x1;
inline constexpr uint32_t kSuperMessageYesButton = 0x2;
inline constexpr uint32_t kSuperMessageNoButton = 0x4;
inline constexpr uint32_t kSuperMessageCancelButton = 0x8;
inline constexpr uint32_t kSuperMessageRetryButton = 0x10;
inline constexpr uint32_t kSuperMessageCloseButton = 0x20;

// Button ids of the common buttons.
inline constexpr int32_t kSuperMessageIdOk = 1;
inline constexpr int32_t kSuperMessageIdCancel = 2;
inline constexpr int32_t kSuperMessageIdRetry = 4;
inline constexpr int32_t kSuperMessageIdYes = 6;
inline constexpr int32_t kSuperMessageIdNo = 7;
inline constexpr int32_t kSuperMessageIdClose = 8;

// Icons (mainIcon, footerIcon).
inline constexpr intptr_t kSuperMessageWarningIcon = -1;
inline constexpr intptr_t kSuperMessageErrorIcon = -2;
inline constexpr intptr_t kSuperMessageInformationIcon = -3;
inline constexpr intptr_t kSuperMessageShieldIcon = -4;

// Notifications to the callback.
inline constexpr uint32_t kSuperMessageCreated = 0;
inline constexpr uint32_t kSuperMessageButtonClicked = 2;
inline constexpr uint32_t kSuperMessageHyperlinkClicked = 3;
inline constexpr uint32_t kSuperMessageTimer = 4;
inline constexpr uint32_t kSuperMessageDestroyed = 5;
inline constexpr uint32_t kSuperMessageRadioButtonClicked = 6;
inline constexpr uint32_t kSuperMessageDialogConstructed = 7;
inline constexpr uint32_t kSuperMessageVerificationClicked = 8;
inline constexpr uint32_t kSuperMessageExpandoButtonClicked = 10;

// Messages a dialog accepts (SuperMessageSendMessage), with the system's task-dialog numbers.
inline constexpr uint32_t kSuperMessageNavigatePage = 0x465;
inline constexpr uint32_t kSuperMessageClickButton = 0x466;  // wParam id
inline constexpr uint32_t kSuperMessageSetMarqueeProgressBar = 0x467;
inline constexpr uint32_t kSuperMessageSetProgressBarState = 0x468;
inline constexpr uint32_t kSuperMessageSetProgressBarRange = 0x469;    // lParam low 16 bits min, high max
inline constexpr uint32_t kSuperMessageSetProgressBarPos = 0x46A;      // wParam position; answers the old one
inline constexpr uint32_t kSuperMessageSetProgressBarMarquee = 0x46B;  // wParam on
inline constexpr uint32_t kSuperMessageSetElementText = 0x46C;         // wParam element, lParam text
inline constexpr uint32_t kSuperMessageClickRadioButton = 0x46E;       // wParam id
inline constexpr uint32_t kSuperMessageEnableButton = 0x46F;           // wParam id, lParam enabled
inline constexpr uint32_t kSuperMessageEnableRadioButton = 0x470;      // wParam id, lParam enabled
inline constexpr uint32_t kSuperMessageClickVerification = 0x471;      // wParam checked
inline constexpr uint32_t kSuperMessageUpdateElementText = 0x472;      // as SetElementText
inline constexpr uint32_t kSuperMessageSetElevationRequired = 0x473;
inline constexpr uint32_t kSuperMessageUpdateIcon = 0x474;  // wParam 0 main / 1 footer, lParam icon
// Elements of the text messages.
inline constexpr uintptr_t kSuperMessageContent = 0;
inline constexpr uintptr_t kSuperMessageExpandedInformation = 1;
inline constexpr uintptr_t kSuperMessageFooter = 2;
inline constexpr uintptr_t kSuperMessageMainInstruction = 3;

struct SuperMessageButton {
    int32_t id;
    const char* text;
};

// The callback: (dialog, notification, wParam, lParam, callback data); for a button click a
// nonzero answer keeps the dialog open, for the timer it resets the elapsed time.
using SuperMessageCallback = int32_t (*)(void* dialog, uint32_t notification, uintptr_t wParam,
                                         intptr_t lParam, intptr_t data);

struct SuperMessageConfig {
    uint32_t cbSize;  // sizeof(SuperMessageConfig); anything else is E_INVALIDARG
    uint32_t dwFlags;
    uint32_t dwCommonButtons;
    const char* pszWindowTitle;
    intptr_t mainIcon;
    const char* pszMainInstruction;
    const char* pszContent;
    uint32_t cButtons;
    const SuperMessageButton* pButtons;
    int32_t nDefaultButton;
    uint32_t cRadioButtons;
    const SuperMessageButton* pRadioButtons;
    int32_t nDefaultRadioButton;
    const char* pszVerificationText;
    const char* pszExpandedInformation;
    const char* pszExpandedControlText;
    const char* pszCollapsedControlText;
    intptr_t footerIcon;
    const char* pszFooter;
    SuperMessageCallback pfCallback;
    intptr_t lpCallbackData;
    uint32_t cxWidth;
};

// A text with the positions (byte offsets into text) where a link or an underline starts or ends.
struct SuperMessageMarker {
    enum class Kind { LinkStart, LinkEnd, UnderlineStart, UnderlineEnd };
    size_t position;
    Kind kind;
    std::string target;  // link starts only
};
struct SuperMessageText {
    std::string text;
    std::vector<SuperMessageMarker> markers;
    char32_t mnemonic = 0;  // the underlined character of a label, 0 when none
};

// "&" marks the next character as underlined and as the mnemonic (the last one counts); "&&" is
// one "&".
SuperMessageText SuperMessageParseMnemonics(const std::string& label);
// With links, every <a href="target">text</a> (tags matched without regard to case) becomes its
// text between link markers; without, the text stays as it is.
SuperMessageText SuperMessageParseAnchors(const std::string& text, bool links);

// The ten button labels of a language: OK, &Yes, &No, &Retry, Cancel, &Close, See &details,
// Hide &details, Please wait..., Error. The row of the exact language id, else of its primary
// language (low 10 bits), else English.
const std::vector<std::string>& SuperMessageButtonLabels(uint16_t langId);

// Everything a back-end shows, worked out from the configuration.
struct SuperMessageModel {
    struct Button {
        int32_t id;
        SuperMessageText label;
        bool commandLink;
        bool enabled = true;
    };
    std::string caption;
    intptr_t mainIcon = 0;
    intptr_t footerIcon = 0;
    SuperMessageText mainInstruction;
    SuperMessageText content;
    SuperMessageText expandedInformation;
    SuperMessageText footer;
    std::vector<Button> buttons;  // custom first, then the common ones, OK when there is none
    size_t defaultButton = 0;
    std::vector<Button> radioButtons;
    int32_t checkedRadio = 0;  // 0: none
    std::string verificationText;
    bool verificationChecked = false;
    SuperMessageText collapsedLabel;
    SuperMessageText expandedLabel;
    bool expanded = false;
    bool expandedInFooter = false;
    bool progressBar = false;
    bool marquee = false;
    int progressMin = 0;
    int progressMax = 100;
    int progressPos = 0;
    bool links = false;  // flag 0x1: texts set later are parsed for anchors too
    bool timer = false;
    bool cancellable = false;
    bool minimizable = false;
};
SuperMessageModel SuperMessageBuildModel(const SuperMessageConfig& config, uint16_t langId);

// What a window back-end shows again after a message changed the model.
class ISuperMessageView {
public:
    enum class Part { Texts, Icons, Progress, Buttons, Radio, Verification, End };
    virtual ~ISuperMessageView() = default;
    virtual void refresh(Part part) = 0;
};

// One shown dialog: the model and the callback; the back-end reports what the user does. The
// callback's first argument is the dialog itself, to which it can send messages.
class SuperMessageDialog {
public:
    SuperMessageDialog(const SuperMessageConfig& config, SuperMessageModel model);

    const SuperMessageModel& model() const { return m_model; }
    SuperMessageModel& model() { return m_model; }
    // Notifies "constructed" and "created" once; a window back-end calls it when its window
    // exists, the others have it called for them.
    void notifyCreated();
    // Notifies the callback; its answer.
    int32_t notify(uint32_t notification, uintptr_t wParam = 0, intptr_t lParam = 0);
    // A button (or the click-button message): true when the dialog ends with it.
    bool click(int32_t id);
    // Escape or the close box: a click of 2 when cancellation is allowed, else nothing (false).
    bool cancel();
    bool ended() const { return m_ended; }
    bool created() const { return m_created; }
    int32_t result() const { return m_result; }
    // The native window when the back-end has one.
    void setWindow(void* window) { m_window = window; }
    void* window() const { return m_window; }
    // The view that shows model changes (null: none, as for the console).
    void setView(ISuperMessageView* view) { m_view = view; }
    // A message of the list above; its answer (0 for most).
    intptr_t handleMessage(uint32_t message, uintptr_t wParam, intptr_t lParam);

private:
    SuperMessageCallback m_callback;
    intptr_t m_data;
    SuperMessageModel m_model;
    void* m_window = nullptr;
    ISuperMessageView* m_view = nullptr;
    bool m_ended = false;
    bool m_created = false;
    int32_t m_result = 0;
};

// A back-end that shows the dialog and runs it until it ends; kSuperMessageOk, or E_FAIL when it
// cannot show it.
class ISuperMessageBackend {
public:
    virtual ~ISuperMessageBackend() = default;
    virtual SuperMessageResult run(SuperMessageDialog& dialog) = 0;
};

// Whether a display is present: DISPLAY or WAYLAND_DISPLAY is set and not empty.
bool SuperMessageDisplayPresent();

// The window back-end used when a display is present (null: none). Not owned.
void SuperMessageSetWindowBackend(ISuperMessageBackend* backend);
// The scripted answers (replacing QB_MESSAGEBOX_SCRIPT); an empty list and false turn it off.
void SuperMessageSetScript(const std::vector<int32_t>& ids, bool enabled = true);
// The console's streams for tests (null: standard input and output), and whether it counts as a
// terminal.
void SuperMessageSetConsole(std::istream* in, std::ostream* out);

// Sends a message to the dialog that a callback was given; 0 for a null dialog.
intptr_t SuperMessageSendMessage(void* dialog, uint32_t message, uintptr_t wParam, intptr_t lParam);

// Shows the dialog; pressed receives the id of the button that ended it.
SuperMessageResult SuperMessageBox(const SuperMessageConfig* config, int32_t* pressed);
