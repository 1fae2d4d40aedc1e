#pragma once

#include <QObject>

// The tool's entry on the taskbar or dock, through the launcher-entry
// interface that KDE Plasma's task manager, Ubuntu's dock and Dash to Dock
// follow: an Update signal on the session bus that names the desktop entry.
// Without a session bus nothing is sent.
class LauncherEntry : public QObject {
    Q_OBJECT

public:
    static constexpr char APP_URI[] = "application://io.github.arcadestick.UpdateTool.desktop";
    static constexpr char INTERFACE[] = "com.canonical.Unity.LauncherEntry";
    static constexpr char SIGNAL_NAME[] = "Update";
    static constexpr char OBJECT_PATH[] = "/io/github/arcadestick/UpdateTool/LauncherEntry";
    // Changes of progress smaller than this are not sent: a write reports
    // every block, and the docks draw no finer.
    static constexpr double PROGRESS_RESOLUTION = 0.001;

    explicit LauncherEntry(QObject* parent = nullptr);

    // Shows a run's progress, 0 to 1, and takes back an urgent request.
    void showProgress(double progress);
    // Hides the progress at the end of a run; `urgent` asks for the user's
    // attention, as after a failed run, until the next run or clearUrgent().
    void hideProgress(bool urgent);
    void clearUrgent();

private:
    void send(const QVariantMap& properties);

    bool progressVisible = false;
    bool urgent = false;
    double sentProgress = -1.0;
};
