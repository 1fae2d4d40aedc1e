#include "highdpi.h"
#include "mainwindow.h"
#include "signalhold.h"

#include <QApplication>
#include <QtGlobal>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Wayland compositors tie a window to its menu entry and icon by this id,
// the name of the installed desktop entry without its suffix.
const char kDesktopFileName[] = "io.github.arcadestick.UpdateTool";
const int kNoDisplayExitCode = 1;

bool environmentSet(const char* name) {
    return !qEnvironmentVariableIsEmpty(name);
}

// Qt ends the process with abort() when no platform plugin starts; a user
// without a display should get one line that says so and a plain failure
// code instead of a core dump.
[[noreturn]] void exitForNoDisplay(const char* reason) {
    std::fprintf(stderr, "arcade-stick-update-tool: %s\n", reason);
    std::fflush(stderr);
    std::_Exit(kNoDisplayExitCode);
}

// QGuiApplication takes "-platform NAME" from the command line (and any of
// its options with two dashes as well), ahead of QT_QPA_PLATFORM.
bool platformArgument(int argc, char** argv) {
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "-platform") == 0 || std::strcmp(argv[i], "--platform") == 0)
            return true;
    return false;
}

// A session with only a Wayland display has no X server for Qt 5's default
// platform; an explicit platform, on the command line or in QT_QPA_PLATFORM,
// always wins.
void choosePlatform(int argc, char** argv) {
    if (platformArgument(argc, argv) || environmentSet("QT_QPA_PLATFORM"))
        return;
    if (!environmentSet("DISPLAY") && !environmentSet("WAYLAND_DISPLAY"))
        exitForNoDisplay("no display: this is a graphical program; run it in a desktop session "
                         "(DISPLAY or WAYLAND_DISPLAY)");
    if (!environmentSet("DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "wayland");
}

QtMessageHandler previousHandler = nullptr;

// Only in force while the application object is built: a display that is
// set but cannot be reached fails there, with a fatal message.
void startupMessageHandler(QtMsgType type, const QMessageLogContext& context,
                           const QString& message) {
    if (type == QtFatalMsg)
        exitForNoDisplay("cannot open the display (see the message above)");
    previousHandler(type, context, message);
}

} // namespace

int main(int argc, char** argv) {
    choosePlatform(argc, argv);
    HighDpi::configure();
    QGuiApplication::setDesktopFileName(kDesktopFileName);

    int result = 0;
    {
        previousHandler = qInstallMessageHandler(startupMessageHandler);
        QApplication app(argc, argv);
        qInstallMessageHandler(previousHandler);

        MainWindow window;
        SignalHold signalHold(&window);
        window.show();
        result = app.exec();
    }
    // Only once the window has waited for its runs and shut libusb down.
    SignalHold::endByTakenSignal();
    return result;
}
