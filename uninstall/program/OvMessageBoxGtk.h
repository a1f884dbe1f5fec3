// The window forms of the uninstaller on a desktop: SuperMessageBox as a GTK 3 dialog and the
// progress window as a GTK window. GTK's own widgets stand in for the hand-drawn parts of the
// dialog (fonts, frames, command-link arrows).
//
// GTK is used only by the thread that started it (OvGtkStart, the main thread): the dialogs and
// the progress window alike; while the progress window shows, the engine runs on a worker thread
// and the main thread keeps the window alive.
#pragma once

#include <memory>

#include "OvMessageBox.h"
#include "OvUninstallProgram.h"

// The dialog as a SuperMessageBox back-end. run answers E_FAIL when GTK cannot start.
class OvMessageBoxGtk : public ISuperMessageBackend {
public:
    SuperMessageResult run(SuperMessageDialog& dialog) override;
};

// Starts GTK when a display is present and registers the dialog back-end; the progress window
// then is a GTK window. Null (the console form) without a display.
std::unique_ptr<IOvUninstallProgress> OvGtkStart(int& argc, char**& argv);
