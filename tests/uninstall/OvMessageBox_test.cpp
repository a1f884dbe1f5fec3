// The message box without a window: what it builds from a configuration, and its scripted and
// console back-ends.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "OvMessageBox.h"

namespace {

using Kind = SuperMessageMarker::Kind;

// Gives the smallest configuration that SuperMessageBox accepts: cbSize has to match the structure
// exactly, and everything else but the title stays zero, so a test sets only what it is about.
SuperMessageConfig baseConfig() {
    SuperMessageConfig config{};
    config.cbSize = sizeof config;
    config.pszWindowTitle = "Title";
    return config;
}

// Keeps the order of the model's buttons, because the order is part of what the callers compare.
std::vector<int32_t> idsOf(const SuperMessageModel& model) {
    std::vector<int32_t> ids;
    for (const SuperMessageModel::Button& button : model.buttons) {
        ids.push_back(button.id);
    }
    return ids;
}

// Every test starts with an empty, enabled script and no console.
class OvMessageBoxTest : public testing::Test {
protected:
    // Script and console are set through free functions and outlast a single dialog, so both are
    // reset before and after each test.
    void SetUp() override {
        SuperMessageSetScript({});
        SuperMessageSetConsole(nullptr, nullptr);
    }
    void TearDown() override {
        SuperMessageSetScript({}, false);
        // The console test hands over pointers to its own local streams. Dropping them here keeps
        // a later dialog from using streams that are gone.
        SuperMessageSetConsole(nullptr, nullptr);
    }
};

// These ids lie outside those of the common buttons (1, 2, 4, 6, 7 and 8), so a list of ids shows
// which kind each button is.
const SuperMessageButton kTwoButtons[] = {{200, "&Uninstall"}, {201, "Cancel"}};

TEST_F(OvMessageBoxTest, ButtonOrderAndIds) {
    struct Case {
        const char* name;
        uint32_t custom;  // how many of kTwoButtons
        uint32_t common;
        std::vector<int32_t> ids;
    };
    // 0x3F sets all six common bits, and the expected order 1, 6, 7, 4, 2, 8 is a fixed layout,
    // not a sort by id. With a custom count of 1 only button 200 is taken, although the array
    // holds two. A dialog that asks for no button still gets OK, so there is something to press.
    const Case cases[] = {
        {"none gets OK", 0, 0, {1}},
        {"custom only", 2, 0, {200, 201}},
        {"all common ones in their fixed order", 0, 0x3F, {1, 6, 7, 4, 2, 8}},
        {"custom first", 1, kSuperMessageNoButton | kSuperMessageYesButton, {200, 6, 7}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SuperMessageConfig config = baseConfig();
        config.cButtons = c.custom;
        // The array is set even when the count is 0, which shows that the count alone decides how
        // many entries are used.
        config.pButtons = kTwoButtons;
        config.dwCommonButtons = c.common;
        EXPECT_EQ(idsOf(SuperMessageBuildModel(config, 0x409)), c.ids);
    }
}

TEST_F(OvMessageBoxTest, TheDefaultButtonIsTheOneNamedElseTheFirst) {
    SuperMessageConfig config = baseConfig();
    config.cButtons = 2;
    config.pButtons = kTwoButtons;
    config.dwCommonButtons = kSuperMessageOkButton;
    config.nDefaultButton = 201;
    // The model stores a position, not an id: the buttons are 200, 201, 1, so id 201 is at index
    // 1. An id that no button has, such as 999, falls back to index 0.
    EXPECT_EQ(SuperMessageBuildModel(config, 0x409).defaultButton, 1u);
    config.nDefaultButton = 999;
    EXPECT_EQ(SuperMessageBuildModel(config, 0x409).defaultButton, 0u);
}

TEST_F(OvMessageBoxTest, Cancellation) {
    const SuperMessageButton customCancel[] = {{2, "Stop"}};
    struct Case {
        const char* name;
        uint32_t flags;
        uint32_t common;
        const SuperMessageButton* buttons;
        uint32_t count;
        bool cancellable;
    };
    // Any one of three things allows cancelling: the flag, the common Cancel button, or a custom
    // button that uses the cancel id 2. The last row has buttons but none of the three.
    const Case cases[] = {
        {"flag 0x8", kSuperMessageAllowCancellation, 0, kTwoButtons, 2, true},
        {"a requested Cancel", 0, kSuperMessageCancelButton, nullptr, 0, true},
        {"a custom id 2", 0, 0, customCancel, 1, true},
        {"none of them", 0, kSuperMessageYesButton | kSuperMessageNoButton, kTwoButtons, 2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SuperMessageConfig config = baseConfig();
        config.dwFlags = c.flags;
        config.dwCommonButtons = c.common;
        config.pButtons = c.buttons;
        config.cButtons = c.count;
        EXPECT_EQ(SuperMessageBuildModel(config, 0x409).cancellable, c.cancellable);
        // Escape (a scripted 2) ends the dialog only where cancelling is allowed.
        SuperMessageSetScript({2});
        // The start value -1 is no button id, so it shows whether a failed call left the caller's
        // variable alone.
        int32_t pressed = -1;
        const SuperMessageResult result = SuperMessageBox(&config, &pressed);
        EXPECT_EQ(result, c.cancellable ? kSuperMessageOk : kSuperMessageFail);
        EXPECT_EQ(pressed, c.cancellable ? 2 : -1);
    }
}

TEST_F(OvMessageBoxTest, LabelRowsByLanguage) {
    struct Case {
        uint16_t langId;
        const char* yes;
        const char* close;
    };
    // The low ten bits of a language id name the primary language: 0x0807 and 0x0407 both give 7
    // and so share the German row. 0x040C gives 0x0C, which has no row of its own here and falls
    // back to English, as 0 does.
    const Case cases[] = {
        {0x0409, "&Yes", "&Close"},    {0x0407, "&Ja", "&Schließen"},
        {0x0807, "&Ja", "&Schließen"},  // Swiss German: the primary language
        {0x040C, "&Yes", "&Close"},     // French: English
        {0x0000, "&Yes", "&Close"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.langId);
        const std::vector<std::string>& labels = SuperMessageButtonLabels(c.langId);
        // The labels are found by their place in the row, not by button id: Yes is at 1 and Close
        // at 5, while their ids are 6 and 8. The size is asserted first so that the indexing below
        // stays in range.
        ASSERT_EQ(labels.size(), 10u);
        EXPECT_EQ(labels[1], c.yes);
        EXPECT_EQ(labels[5], c.close);
    }
    SuperMessageConfig config = baseConfig();
    config.dwCommonButtons = kSuperMessageYesButton | kSuperMessageNoButton;
    const SuperMessageModel german = SuperMessageBuildModel(config, 0x0807);
    // The model holds the label after mnemonic parsing, so the ampersand of "&Ja" is already gone.
    EXPECT_EQ(german.buttons[0].label.text, "Ja");
    EXPECT_EQ(german.buttons[1].label.text, "Nein");
}

TEST_F(OvMessageBoxTest, Mnemonics) {
    struct Case {
        const char* label;
        const char* text;
        char32_t mnemonic;
        size_t start;  // of the underline; npos for none
        size_t end;
    };
    const size_t none = std::string::npos;
    // Positions count bytes of the resulting text, not characters: in "Schließen" the ß starts
    // after six bytes and takes two, hence 6 to 8. In "A&&&B" the first two ampersands make one
    // literal & and the third marks B, which lands at 2 to 3 of "A&B". An ampersand with nothing
    // after it is dropped and marks nothing.
    const Case cases[] = {
        {"&Yes", "Yes", U'Y', 0, 1},
        {"Save && exit", "Save & exit", 0, none, none},
        {"&One &Two", "One Two", U'T', 4, 5},  // the last one counts
        {"Schlie&ßen", "Schließen", U'ß', 6, 8},
        {"Trailing&", "Trailing", 0, none, none},
        {"A&&&B", "A&B", U'B', 2, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const SuperMessageText parsed = SuperMessageParseMnemonics(c.label);
        EXPECT_EQ(parsed.text, c.text);
        EXPECT_EQ(parsed.mnemonic, c.mnemonic);
        if (c.start == none) {
            EXPECT_TRUE(parsed.markers.empty());
        } else {
            // A mnemonic gives exactly one start and end pair, so the size is asserted before
            // either marker is read.
            ASSERT_EQ(parsed.markers.size(), 2u);
            EXPECT_EQ(parsed.markers[0].kind, Kind::UnderlineStart);
            EXPECT_EQ(parsed.markers[0].position, c.start);
            EXPECT_EQ(parsed.markers[1].kind, Kind::UnderlineEnd);
            EXPECT_EQ(parsed.markers[1].position, c.end);
        }
    }
}

TEST_F(OvMessageBoxTest, Anchors) {
    // Tag and attribute names are mixed in case here because the parser has to accept both.
    const std::string text = "See <A HREF=\"http://a/b\">the page</a> or <a href=\"x\">that</A>.";
    const SuperMessageText parsed = SuperMessageParseAnchors(text, true);
    EXPECT_EQ(parsed.text, "See the page or that.");
    // Each link gives a start and an end marker, with the target on the start. Positions refer to
    // the text without markup: "See " is 4 bytes, "the page" ends at 12, and after " or " the
    // second link runs from 16 to 20.
    ASSERT_EQ(parsed.markers.size(), 4u);
    EXPECT_EQ(parsed.markers[0].kind, Kind::LinkStart);
    EXPECT_EQ(parsed.markers[0].position, 4u);
    EXPECT_EQ(parsed.markers[0].target, "http://a/b");
    EXPECT_EQ(parsed.markers[1].kind, Kind::LinkEnd);
    EXPECT_EQ(parsed.markers[1].position, 12u);
    EXPECT_EQ(parsed.markers[2].target, "x");
    EXPECT_EQ(parsed.markers[3].position, 20u);

    EXPECT_EQ(SuperMessageParseAnchors(text, false).text, text);  // without links the markup stays
    const std::string unclosed = "a <a href=\"x\">never closed";
    EXPECT_EQ(SuperMessageParseAnchors(unclosed, true).text, unclosed);
    // An anchor without its closing tag is left as plain text and leaves no lone start marker
    // behind.
    EXPECT_TRUE(SuperMessageParseAnchors(unclosed, true).markers.empty());

    SuperMessageConfig config = baseConfig();
    // Both texts carry the same markup, so the difference in the model comes from the field and
    // not from the flag.
    config.pszContent = "Read <a href=\"u\">this</a>";
    config.pszMainInstruction = "<a href=\"u\">main</a>";  // never parsed
    config.dwFlags = kSuperMessageEnableHyperlinks;
    const SuperMessageModel model = SuperMessageBuildModel(config, 0x409);
    EXPECT_EQ(model.content.text, "Read this");
    EXPECT_EQ(model.mainInstruction.text, "<a href=\"u\">main</a>");
}

TEST_F(OvMessageBoxTest, ExpanderLabels) {
    const std::string longLabel(126, 'x');
    struct Case {
        const char* name;
        const char* expandedText;
        const char* collapsedText;
        std::string collapsed;
        std::string expanded;
    };
    // The inputs name the expanded text first, while the expectations list the collapsed label
    // first. "Less" and "More" therefore give "More »" for the closed state and "Less «" for the
    // open one. With one text given, both states use it and differ only in the arrow.
    const Case cases[] = {
        {"built-in labels", nullptr, nullptr, "See details »", "Hide details «"},
        {"both given", "Less", "More", "More »", "Less «"},
        {"each falls back to the other", "Only", nullptr, "Only »", "Only «"},
        {"126 characters get no arrow", longLabel.c_str(), nullptr, longLabel, longLabel},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SuperMessageConfig config = baseConfig();
        config.pszExpandedInformation = "More text";
        config.pszExpandedControlText = c.expandedText;
        config.pszCollapsedControlText = c.collapsedText;
        const SuperMessageModel model = SuperMessageBuildModel(config, 0x409);
        EXPECT_EQ(model.collapsedLabel.text, c.collapsed);
        EXPECT_EQ(model.expandedLabel.text, c.expanded);
    }
    SuperMessageConfig config = baseConfig();
    config.pszExpandedInformation = "More text";
    // The built-in label carries a mnemonic too, and its case is kept: a small d, where the Yes
    // button has a capital Y.
    EXPECT_EQ(SuperMessageBuildModel(config, 0x409).collapsedLabel.mnemonic, U'd');
}

TEST_F(OvMessageBoxTest, TheSizeIsChecked) {
    SuperMessageConfig config = baseConfig();
    // One entry serves the whole test. The refused calls have to return before they take it, or
    // the last call would have nothing left to press. Id 1 is the OK button that a dialog without
    // buttons gets.
    SuperMessageSetScript({1});
    int32_t pressed = -1;
    // The sizes tried are zero and four bytes to either side of the right one, so a larger
    // structure is refused just like a smaller one.
    for (uint32_t size :
         {0u, static_cast<uint32_t>(sizeof config - 4), static_cast<uint32_t>(sizeof config + 4)}) {
        config.cbSize = size;
        EXPECT_EQ(SuperMessageBox(&config, &pressed), kSuperMessageInvalidArg) << size;
    }
    EXPECT_EQ(SuperMessageBox(nullptr, &pressed), kSuperMessageInvalidArg);
    EXPECT_EQ(pressed, -1);
    config.cbSize = sizeof config;
    EXPECT_EQ(SuperMessageBox(&config, &pressed), kSuperMessageOk);  // the script was not touched
    EXPECT_EQ(pressed, 1);
}

struct Recorder {
    std::vector<uint32_t> notifications;
    // The default 0 matches no button used here, so nothing is refused until a test sets an id.
    int32_t refuse = 0;  // a button id the callback keeps the dialog open for
};

int32_t record(void*, uint32_t notification, uintptr_t wParam, intptr_t, intptr_t data) {
    // The recorder's address travels through lpCallbackData as an integer and comes back in data,
    // so the recorder must live until SuperMessageBox returns.
    auto* recorder = reinterpret_cast<Recorder*>(data);
    recorder->notifications.push_back(notification);
    // A nonzero answer to a click keeps the dialog open. For a click, wParam holds the button id;
    // other notifications are answered with 0.
    return notification == kSuperMessageButtonClicked && static_cast<int32_t>(wParam) == recorder->refuse ? 1
                                                                                                          : 0;
}

TEST_F(OvMessageBoxTest, CallbacksAndAClickTheCallbackRefuses) {
    Recorder recorder;
    recorder.refuse = 200;
    SuperMessageConfig config = baseConfig();
    config.cButtons = 2;
    config.pButtons = kTwoButtons;
    config.pfCallback = record;
    config.lpCallbackData = reinterpret_cast<intptr_t>(&recorder);
    // The first click is refused and the dialog goes on to the next entry, so two ids are needed
    // to end it.
    SuperMessageSetScript({200, 201});
    int32_t pressed = 0;
    ASSERT_EQ(SuperMessageBox(&config, &pressed), kSuperMessageOk);
    EXPECT_EQ(pressed, 201);
    // 7 and 0 arrive before any click, the two 2s are the refused click on 200 and the accepted
    // one on 201, and 5 comes last.
    EXPECT_EQ(recorder.notifications, (std::vector<uint32_t>{7, 0, 2, 2, 5}));
}

// Runs the action on the dialog when it is created.
int32_t onCreated(void* dialog, uint32_t notification, uintptr_t, intptr_t, intptr_t data) {
    // The data is the address of a std::function, not a plain function pointer, and that object
    // must outlive the dialog.
    if (notification == kSuperMessageCreated) {
        (*reinterpret_cast<std::function<void(void*)>*>(data))(dialog);
    }
    return 0;
}

TEST_F(OvMessageBoxTest, MessagesFromTheCallbackChangeTheDialog) {
    SuperMessageConfig config = baseConfig();
    config.dwFlags = kSuperMessageEnableHyperlinks | kSuperMessageShowProgressBar;
    config.cButtons = 2;
    config.pButtons = kTwoButtons;
    config.pfCallback = onCreated;
    SuperMessageModel seen;
    std::vector<intptr_t> answers;
    std::function<void(void*)> action = [&](void* dialog) {
        // The range is packed into one value, minimum in the low 16 bits and maximum in the high
        // 16: (300 << 16) | 10 means 10 to 300.
        answers.push_back(
            SuperMessageSendMessage(dialog, kSuperMessageSetProgressBarRange, 0, (300 << 16) | 10));
        answers.push_back(SuperMessageSendMessage(dialog, kSuperMessageSetProgressBarPos, 40, 0));
        // Setting the position returns the one it replaces, so this call answers 40 and the one
        // before it 0.
        answers.push_back(SuperMessageSendMessage(dialog, kSuperMessageSetProgressBarPos, 70, 0));
        // wParam selects the element and lParam carries the text's address. New content goes
        // through the same link parsing as the configured content, since the hyperlink flag is
        // set.
        SuperMessageSendMessage(dialog, kSuperMessageSetElementText, kSuperMessageContent,
                                reinterpret_cast<intptr_t>("New <a href=\"t\">link</a>"));
        SuperMessageSendMessage(dialog, kSuperMessageUpdateElementText, kSuperMessageMainInstruction,
                                reinterpret_cast<intptr_t>("Main"));
        // The 1 in wParam selects the footer icon, which is the field checked below.
        SuperMessageSendMessage(dialog, kSuperMessageUpdateIcon, 1, kSuperMessageErrorIcon);
        // wParam is the button id, not its index, and 0 in lParam disables the button.
        SuperMessageSendMessage(dialog, kSuperMessageEnableButton, 200, 0);
        // The model is copied while the dialog is still open, since the checks run after
        // SuperMessageBox has returned.
        seen = static_cast<SuperMessageDialog*>(dialog)->model();
    };
    config.lpCallbackData = reinterpret_cast<intptr_t>(&action);
    SuperMessageSetScript({200});
    int32_t pressed = -1;
    // A scripted press on a disabled button makes the call fail. It is not skipped or passed on to
    // another button.
    EXPECT_EQ(SuperMessageBox(&config, &pressed), kSuperMessageFail);  // 200 was disabled
    EXPECT_EQ(answers, (std::vector<intptr_t>{0, 0, 40}));
    EXPECT_EQ(seen.progressMin, 10);
    EXPECT_EQ(seen.progressMax, 300);
    EXPECT_EQ(seen.progressPos, 70);
    EXPECT_EQ(seen.content.text, "New link");
    ASSERT_EQ(seen.content.markers.size(), 2u);
    EXPECT_EQ(seen.content.markers[0].target, "t");
    EXPECT_EQ(seen.mainInstruction.text, "Main");
    EXPECT_EQ(seen.footerIcon, kSuperMessageErrorIcon);
    EXPECT_FALSE(seen.buttons[0].enabled);
    EXPECT_TRUE(seen.buttons[1].enabled);

    // The click-button message ends the dialog as a click does.
    action = [](void* dialog) { SuperMessageSendMessage(dialog, kSuperMessageClickButton, 201, 0); };
    SuperMessageSetScript({});
    EXPECT_EQ(SuperMessageBox(&config, &pressed), kSuperMessageOk);
    EXPECT_EQ(pressed, 201);
}

TEST_F(OvMessageBoxTest, AScriptedIdTheDialogDoesNotOfferFails) {
    SuperMessageConfig config = baseConfig();
    config.dwCommonButtons = kSuperMessageYesButton;
    // Id 7 is the No button, and only Yes is offered.
    SuperMessageSetScript({7});
    int32_t pressed = -1;
    EXPECT_EQ(SuperMessageBox(&config, &pressed), kSuperMessageFail);
    EXPECT_EQ(pressed, -1);
}

TEST_F(OvMessageBoxTest, TheConsoleShowsTheDialogAndReadsTheChoice) {
    // SetUp left the script enabled, and it has to be off for the console to be asked.
    SuperMessageSetScript({}, false);
    SuperMessageConfig config = baseConfig();
    config.dwFlags = kSuperMessageEnableHyperlinks | kSuperMessageAllowCancellation;
    config.pszMainInstruction = "Remove it?";
    config.pszContent = "Read <a href=\"http://x/\">the notes</a> first.";
    config.dwCommonButtons = kSuperMessageYesButton | kSuperMessageNoButton;
    struct Case {
        const char* input;
        int32_t pressed;
    };
    // The digits typed are places in the printed list, counted from 1, not button ids: "1" picks
    // Yes, whose id is 6. In "9\nY\n" the first line is rejected and the second one read. End of
    // input gives 2 only because the flags allow cancelling.
    const Case cases[] = {
        {"1\n", 6},    {"n\n", 7},  // the mnemonic letter, either case
        {"9\nY\n", 6},              // a number out of range asks again
        {"\n", 6},                  // the default button
        {"", 2},                    // end of input cancels
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        std::istringstream in(c.input);
        std::ostringstream out;
        // The streams belong to one round of the loop, so the console is pointed at the new pair
        // before each dialog.
        SuperMessageSetConsole(&in, &out);
        int32_t pressed = 0;
        ASSERT_EQ(SuperMessageBox(&config, &pressed), kSuperMessageOk);
        EXPECT_EQ(pressed, c.pressed);
        EXPECT_NE(out.str().find("== Title =="), std::string::npos);
        EXPECT_NE(out.str().find("Read the notes first."), std::string::npos) << out.str();
        // The mnemonic is shown in brackets, so "&Yes" prints as "[Y]es" after its number.
        EXPECT_NE(out.str().find("1) [Y]es"), std::string::npos) << out.str();
        EXPECT_NE(out.str().find("2) [N]o"), std::string::npos);
    }
    std::istringstream empty;
    std::ostringstream out;
    SuperMessageSetConsole(&empty, &out);
    config.dwFlags = 0;
    int32_t pressed = -1;
    EXPECT_EQ(SuperMessageBox(&config, &pressed), kSuperMessageFail);  // nothing to cancel with
}

TEST_F(OvMessageBoxTest, WithNoWayToAskTheDialogEndsCancelled) {
    // With a terminal on both standard input and output the dialog would wait for a person, so the
    // test only makes sense when at least one of them is something else.
    if (::isatty(0) == 1 && ::isatty(1) == 1) {
        GTEST_SKIP() << "run from a terminal: the console would ask";
    }
    SuperMessageSetScript({}, false);
    SuperMessageConfig config = baseConfig();
    config.cButtons = 2;
    config.pButtons = kTwoButtons;
    config.dwFlags = kSuperMessageAllowCancellation | kSuperMessageForceEmulation;
    int32_t pressed = 0;
    EXPECT_EQ(SuperMessageBox(&config, &pressed), kSuperMessageOk);
    // Having nobody to ask counts as cancelling: success with id 2 where that is allowed, and
    // failure below once the flag is gone.
    EXPECT_EQ(pressed, 2);
    config.dwFlags = kSuperMessageForceEmulation;
    EXPECT_EQ(SuperMessageBox(&config, &pressed), kSuperMessageFail);
}

}  // namespace
