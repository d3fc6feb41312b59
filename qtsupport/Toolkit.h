// The window-toolkit layer: what the screens and the period cycle rely on
// from Qt beyond plain widgets.
#pragma once

#include <QString>
#include <functional>
#include <string_view>

#include "recording/PeriodLog.h"

class QWidget;

namespace wendrick {

// Without DISPLAY and WAYLAND_DISPLAY, selects Qt's offscreen platform so
// that batch runs work on a server. Call before the QApplication exists.
void ChooseHeadlessPlatformIfNoDisplay();
// True when the program runs without a display (offscreen platform).
bool IsHeadless();

// A name (or other text the program keeps as bytes) as a screen shows it:
// read as UTF-8 where it is UTF-8, else as 8-bit text of the code page
// (Latin-1), so no byte of it is lost or merged with another.
QString NameText(std::string_view bytes);

// The folder "data" beside the program (or the folder a test set).
QString DataDir();
void SetDataDir(const QString& dir);

// Number of loaded windows whose objectName equals `name`, compared without
// regard to case. A window counts from its creation until it is unloaded.
int CountOpenForms(const QString& name);
// Unloads a window: it stops counting at once and is deleted later.
void MarkUnloaded(QWidget* w);
bool IsUnloaded(const QWidget* w);

// Ends the process at once: no further event runs and no close request
// reaches any window. Tests install a handler that records the end instead.
[[noreturn]] void EndProgramNow(int code = 0);
void EndProgram(int code = 0);
void SetEndProgramHandler(std::function<void(int)> handler);

// The local date and time of day in whole seconds, from one reading of the
// clock.
struct LocalTime {
    CalendarDate date;
    TimeOfDay time;
};
LocalTime LocalNow();

// Runs the program on Qt's own event dispatcher rather than GLib's, unless
// QT_NO_GLIB is already set: a BATCH period then takes one pass of the
// event loop with about half the system calls. Call before the application
// object is made.
void PreferQtEventDispatcher();

}  // namespace wendrick
