// Preloaded into the built program by tst_closewhileprogramming: once the
// program's event loop runs, it starts an update run as a user would (search,
// Yes), and closes the main window as the window manager does: as soon as the
// bar stands at CLOSE_AT_STEP when that is set, else as soon as the log shows
// that programming has begun. It says on stderr what it did and what the
// window showed when it went away, so the test can tell whether the close was
// held until the run's end.
//
// CLOSE_BY=SIGTERM (SIGHUP, SIGINT) closes by sending that signal to the
// program instead, as a logout, a closed terminal or Ctrl-C do.
// CLOSE_WHEN=idle closes at once without starting a run; CLOSE_WHEN=question
// closes while the question box is up, without answering it.
// CLOSE_ANSWER_ON_INPUT=1 answers the question only once a line has come on
// standard input, so that the test can pull the stick out first.
#include "fixtures/preloadedwindow.h"

#include <QApplication>
#include <QMainWindow>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QSocketNotifier>
#include <QTextEdit>
#include <QTimer>
#include <csignal>
#include <cstdlib>
#include <unistd.h>

namespace {

const QString PROGRAMMING = "Programming...";

// The step at which to close; 0: once programming has begun.
int stepToCloseAt() {
    const char* step = std::getenv("CLOSE_AT_STEP");
    return step ? std::atoi(step) : 0;
}

// The signal that closes; 0: the window's own close.
int closingSignal() {
    const QByteArray by = qgetenv("CLOSE_BY");
    for (int number : {SIGTERM, SIGHUP, SIGINT})
        if (by == QByteArray("SIG") + sigabbrev_np(number))
            return number;
    return 0;
}

void say(const QString& text) {
    preloaded::say("closewhileprogramming", text);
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
        connect(bar, &QProgressBar::valueChanged, this, &CloseWhileProgramming::closeAtStep);
        connect(&boxes, &QTimer::timeout, this, &CloseWhileProgramming::answerQuestion);
        boxes.start(preloaded::POLL_INTERVAL_MS);
        if (answerOnInput) {
            input = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, this);
            connect(input, &QSocketNotifier::activated, this, &CloseWhileProgramming::readInput);
        }
    }

    void startRun() {
        if (when == "idle") {
            closeOnce();
            return;
        }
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
    QString lastLogLine() const { return preloaded::lastLogLine(log); }

    void closeOnceProgramming() {
        if (step == 0 && log->toPlainText().contains(PROGRAMMING))
            closeOnce();
    }

    void closeAtStep(int value) {
        if (step != 0 && value == step)
            closeOnce();
    }

    void closeOnce() {
        if (closeSent)
            return;
        closeSent = true;
        if (signal != 0) {
            say(QString("sending SIG") + sigabbrev_np(signal));
            kill(getpid(), signal);
        } else {
            say("closing the window");
            window->close();
        }
        say(QString("window visible after the close: %1").arg(window->isVisible() ? "yes" : "no"));
    }

    void answerQuestion() {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box || !box->button(QMessageBox::Yes) || closeSent)
            return;
        if (when == "question") {
            closeOnce();
            return;
        }
        if (answerOnInput && !asked) {
            asked = true;
            say("asked");
        }
        if (!answerOnInput || inputCame)
            box->button(QMessageBox::Yes)->click();
    }

    void readInput() {
        char buffer[64];
        if (read(STDIN_FILENO, buffer, sizeof buffer) > 0)
            inputCame = true;
        else
            input->setEnabled(false);
    }

    QMainWindow* window;
    QTextEdit* log;
    QProgressBar* bar;
    QTimer boxes;
    const int step = stepToCloseAt();
    const int signal = closingSignal();
    const QByteArray when = qgetenv("CLOSE_WHEN");
    const bool answerOnInput = qgetenv("CLOSE_ANSWER_ON_INPUT") == "1";
    QSocketNotifier* input = nullptr;
    bool asked = false;
    bool inputCame = false;
    bool closeSent = false;
};

} // namespace

PRELOADED_DRIVER(CloseWhileProgramming, say)
