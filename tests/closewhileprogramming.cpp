// Preloaded into the built program by tst_closewhileprogramming: once the
// program's event loop runs, it starts an update run as a user would (search,
// Yes), and as soon as the log shows that programming has begun it closes the
// main window as the window manager does. It says on stderr what it did and
// what the window showed when it went away, so the test can tell whether the
// close was held until the run's end.
#include <QApplication>
#include <QMainWindow>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTextEdit>
#include <QTimer>
#include <cstdio>

namespace {

constexpr int POLL_INTERVAL_MS = 20;
const QString PROGRAMMING = "Programming...";

void say(const QString& text) {
    std::fprintf(stderr, "closewhileprogramming: %s\n", qPrintable(text));
    std::fflush(stderr);
}

QMainWindow* mainWindow() {
    for (QWidget* window : QApplication::topLevelWidgets())
        if (auto* main = qobject_cast<QMainWindow*>(window))
            return main;
    return nullptr;
}

// Watches one window: closes it once programming has begun, answers the
// question box, and reports the window's last state when it is hidden, which
// a close that is honoured does.
class CloseWhileProgramming : public QObject {
public:
    explicit CloseWhileProgramming(QMainWindow* window)
        : QObject(window), window(window), log(window->findChild<QTextEdit*>("te_outputWindow")),
          bar(window->findChild<QProgressBar*>("pb_progress")) {
        window->installEventFilter(this);
        connect(log, &QTextEdit::textChanged, this, &CloseWhileProgramming::closeOnceProgramming);
        connect(&boxes, &QTimer::timeout, this, &CloseWhileProgramming::answerQuestion);
        boxes.start(POLL_INTERVAL_MS);
    }

    void startRun() {
        say("clicking pb_startStopSearch");
        window->findChild<QPushButton*>("pb_startStopSearch")->click();
    }

protected:
    bool eventFilter(QObject* object, QEvent* event) override {
        if (object == window && event->type() == QEvent::Hide)
            say(QString("window hidden at step %1 after: %2").arg(bar->value()).arg(lastLogLine()));
        return false;
    }

private:
    QString lastLogLine() const {
        const QStringList lines = log->toPlainText().split('\n', Qt::SkipEmptyParts);
        return lines.isEmpty() ? QString() : lines.last();
    }

    void closeOnceProgramming() {
        if (closeSent || !log->toPlainText().contains(PROGRAMMING))
            return;
        closeSent = true;
        say("closing the window");
        window->close();
        say(QString("window visible after the close: %1").arg(window->isVisible() ? "yes" : "no"));
    }

    static void answerQuestion() {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (box && box->button(QMessageBox::Yes))
            box->button(QMessageBox::Yes)->click();
    }

    QMainWindow* window;
    QTextEdit* log;
    QProgressBar* bar;
    QTimer boxes;
    bool closeSent = false;
};

void start() {
    QMainWindow* window = mainWindow();
    if (!window) {
        say("no main window");
        return;
    }
    (new CloseWhileProgramming(window))->startRun();
}

void scheduleStart() {
    QMetaObject::invokeMethod(QCoreApplication::instance(), start, Qt::QueuedConnection);
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(scheduleStart)
