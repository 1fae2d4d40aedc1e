#pragma once

#include <QObject>

class QWidget;
class RunOutcome;

// Tells the user how a run ended through the desktop's notifications, when
// the window is not the one they are looking at. Without a session bus or a
// notification server nothing is shown.
class RunNotifier : public QObject {
    Q_OBJECT

public:
    static constexpr char SERVICE[] = "org.freedesktop.Notifications";
    static constexpr char OBJECT_PATH[] = "/org/freedesktop/Notifications";
    static constexpr char INTERFACE[] = "org.freedesktop.Notifications";
    static constexpr char METHOD[] = "Notify";
    static constexpr char APP_NAME[] = "Arcade Stick Update Tool";
    static constexpr char ICON_NAME[] = "arcade-stick-update-tool";
    static constexpr char DESKTOP_ENTRY[] = "io.github.arcadestick.UpdateTool";
    // The notification server's own time-out.
    static constexpr int SERVER_TIMEOUT = -1;
    static constexpr unsigned char URGENCY_NORMAL = 1;
    static constexpr unsigned char URGENCY_CRITICAL = 2;

    explicit RunNotifier(QWidget* window, QObject* parent = nullptr);

    void runEnded(const RunOutcome& outcome);

private:
    QWidget* window;
};
