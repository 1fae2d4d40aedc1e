// Preloaded into the built program by tst_killsweep: once the program's event
// loop runs, it starts an update run as a user would (search, Yes) and, when
// the run has ended and the buttons are back, says on stderr where the bar
// stands and what the log box showed last, then closes the window. A message
// box other than the question ends the program the same way, with its text.
#include "fixtures/preloadedwindow.h"

#include <QApplication>
#include <QMainWindow>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTextEdit>
#include <QTimer>

namespace {

void say(const QString& text) {
    preloaded::say("startupdate", text);
}

class StartUpdate : public QObject {
public:
    explicit StartUpdate(QMainWindow* window)
        : QObject(window), window(window),
          search(window->findChild<QPushButton*>("pb_startStopSearch")),
          log(window->findChild<QTextEdit*>("te_outputWindow")),
          bar(window->findChild<QProgressBar*>("pb_progress")) {
        search->installEventFilter(this);
        connect(&boxes, &QTimer::timeout, this, &StartUpdate::answerBox);
        boxes.start(preloaded::POLL_INTERVAL_MS);
    }

    void startRun() { search->click(); }

protected:
    // The buttons are disabled while a run's thread runs, and enabled again
    // once it has finished.
    bool eventFilter(QObject* object, QEvent* event) override {
        if (object == search && event->type() == QEvent::EnabledChange) {
            if (!search->isEnabled())
                running = true;
            else if (running)
                finish(QString("ended at step %1: %2").arg(bar->value()).arg(lastLogLine()));
        }
        return false;
    }

private:
    QString lastLogLine() const { return preloaded::lastLogLine(log); }

    void answerBox() {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box)
            return;
        if (QAbstractButton* yes = box->button(QMessageBox::Yes)) {
            yes->click();
            return;
        }
        const QString text = box->text().section('\n', 0, 0);
        box->accept();
        finish("box: " + text);
    }

    void finish(const QString& text) {
        boxes.stop();
        say(text);
        window->close();
    }

    QMainWindow* window;
    QPushButton* search;
    QTextEdit* log;
    QProgressBar* bar;
    QTimer boxes;
    bool running = false;
};

} // namespace

PRELOADED_DRIVER(StartUpdate, say)
