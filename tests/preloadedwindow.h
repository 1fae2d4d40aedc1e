// Shared by the modules that are preloaded into the built program to drive
// its window as a user would: finding the window, reading its log, and
// starting the module's driver once the program's event loop runs.
#pragma once

#include <QApplication>
#include <QMainWindow>
#include <QTextEdit>

namespace preloaded {

inline QMainWindow* mainWindow() {
    for (QWidget* window : QApplication::topLevelWidgets())
        if (auto* main = qobject_cast<QMainWindow*>(window))
            return main;
    return nullptr;
}

inline QString lastLogLine(const QTextEdit* log) {
    const QStringList lines = log->toPlainText().split('\n', Qt::SkipEmptyParts);
    return lines.isEmpty() ? QString() : lines.last();
}

// Creates a `Driver` on the main window and starts its run, or says that
// there is no window.
template <typename Driver, typename Say> void startOnMainWindow(Say say) {
    QMainWindow* window = mainWindow();
    if (!window) {
        say("no main window");
        return;
    }
    (new Driver(window))->startRun();
}

} // namespace preloaded
