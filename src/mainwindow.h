#pragma once

#include "runlauncher.h"

#include <QMainWindow>
#include <QMutex>
#include <QString>
#include <memory>

QT_BEGIN_NAMESPACE
class QCloseEvent;
class Ui_MainWindow;
QT_END_NAMESPACE
class RunHold;
class RunReporter;

// Applied to every message box; a box without a parent does not inherit the window's style.
const QString MESSAGE_BOX_CSS_STYLE =
    "QMessageBox {background-color: #B5B5B5;}QPushButton {background: #ffffff;border: 3px solid "
    "#872525;border-radius: 5px;min-width: 5em;padding: 6px;margin: 0px;}QPushButton:hover "
    "{border: 2px solid #872525;}QPushButton:pressed {background: #872525;}";

// Applied to the central widget, and so to every widget of the window.
const QString DESKTOP_CSS_STYLE =
    "QWidget {background-color: #B5B5B5;}QLabel#lb_info {font: 14px;font-weight: "
    "bold;}QPushButton {background: #ffffff;border: 3px solid #872525;border-radius: "
    "5px;min-width: 5em;padding: 6px;margin: 0px;}QPushButton:hover{border: 2px solid "
    "#872525;}QPushButton:pressed {background: #872525;}QTextEdit {border: 3px solid "
    "#872525;border-radius: 5px;background-color: #ffffff;padding-left: 5px;}QProgressBar "
    "{background-color: #ffffff;color: #000000;border-radius: 0px;}QProgressBar::chunk "
    "{background-color: #872525;border-radius: 0px;width: 10px;margin: 0.5px;}";

class MainWindow : public QMainWindow {
    Q_OBJECT

public:
    explicit MainWindow(QWidget* parent = nullptr);
    ~MainWindow() override;

protected:
    // A close from the launch of a run is held until the run has ended, so
    // the window does not vanish while the stick is being written.
    void closeEvent(QCloseEvent* event) override;

private slots:
    void on_pb_startStopSearch_clicked();
    void on_pb_close_clicked();
    void disableElements();
    void enableElements();
    void incrementProgressByOne();
    void on_pb_progress_valueChanged(int value);

private:
    bool closeMayGoThrough();
    // The end of the run whose hold this is: a close held for it is made now.
    void endRun(const std::shared_ptr<RunHold>& hold);

    Ui_MainWindow* ui;
    QMutex outputMutex;
    int vendorId;
    int productId;
    int usbReady;
    int progressMaximum;
    bool closeHeld = false;
    // Set from the launch of a run to its end; while it is set no other run
    // is launched.
    std::shared_ptr<RunHold> runHold;
    RunLauncher runs;
    // The run's progress and outcome for the taskbar, notifications and
    // screen readers.
    RunReporter* runReporter = nullptr;
};
