// Preloaded into the tool by scripts/demo. It never touches the window: it
// writes down what the user sees, so that the demo, which clicks through the
// X server as a user would, knows where the buttons are and can read the log
// box, which the tool shows nowhere else.
//
// Files in the folder named by STICK_DEMO_WATCH_DIR, each replaced whole when
// what it describes changes (and once more as the program quits):
//   widgets   one tab-separated line per visible push button:
//               WINDOWCLASS  BUTTON  X  Y  ENABLED  TEXT
//             (BUTTON is the object name, or the text for a message box's
//             buttons; X, Y the button's centre in its window), and
//               MainWindow   progress  VALUE  MAXIMUM
//               QMessageBox  text      TEXT
//   log       the log box's plain text
#include <QApplication>
#include <QMainWindow>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QSaveFile>
#include <QSet>
#include <QStringList>
#include <QTextEdit>
#include <QTimer>
#include <cstdio>

namespace {

constexpr int WATCH_INTERVAL_MS = 100;
const char* const WATCH_DIR_VARIABLE = "STICK_DEMO_WATCH_DIR";
const char* const LOG_BOX = "te_outputWindow";
const char* const PROGRESS_BAR = "pb_progress";

QString field(QString text) {
    return text.replace('\t', ' ').replace('\n', ' ');
}

QString line(const QStringList& fields) {
    return fields.join('\t') + '\n';
}

QString buttonText(const QPushButton* button) {
    return field(button->text().remove('&'));
}

QString buttonName(const QPushButton* button) {
    if (!button->objectName().isEmpty())
        return button->objectName();
    return buttonText(button);
}

QString describeButtons(QWidget* window) {
    const QString windowClass = window->metaObject()->className();
    QString lines;
    for (QPushButton* button : window->findChildren<QPushButton*>()) {
        if (!button->isVisible())
            continue;
        const QPoint centre = button->mapTo(window, button->rect().center());
        lines += line({windowClass, buttonName(button), QString::number(centre.x()),
                       QString::number(centre.y()), button->isEnabled() ? "1" : "0",
                       buttonText(button)});
    }
    return lines;
}

QString describeWindow(QWidget* window) {
    QString lines = describeButtons(window);
    if (auto* box = qobject_cast<QMessageBox*>(window))
        lines += line({"QMessageBox", "text", field(box->text())});
    if (auto* bar = window->findChild<QProgressBar*>(PROGRESS_BAR))
        lines += line({window->metaObject()->className(), "progress", QString::number(bar->value()),
                       QString::number(bar->maximum())});
    return lines;
}

QString describeWidgets() {
    QString lines;
    for (QWidget* window : QApplication::topLevelWidgets()) {
        if (window->isVisible())
            lines += describeWindow(window);
    }
    return lines;
}

QString logText() {
    for (QWidget* window : QApplication::topLevelWidgets()) {
        if (!qobject_cast<QMainWindow*>(window))
            continue;
        if (auto* log = window->findChild<QTextEdit*>(LOG_BOX))
            return log->toPlainText();
    }
    return QString();
}

class Watch : public QObject {
public:
    Watch(const QString& folder, QObject* parent) : QObject(parent), folder(folder) {
        auto* timer = new QTimer(this);
        connect(timer, &QTimer::timeout, this, &Watch::record);
        timer->start(WATCH_INTERVAL_MS);
    }

    void record() {
        replaceIfChanged("widgets", describeWidgets(), widgets);
        replaceIfChanged("log", logText(), log);
    }

private:
    void replaceIfChanged(const QString& name, const QString& text, QString& last) {
        if (text == last && written.contains(name))
            return;
        QSaveFile file(folder + "/" + name);
        if (!file.open(QIODevice::WriteOnly) || file.write(text.toUtf8()) < 0 || !file.commit()) {
            std::fprintf(stderr, "demowatch: cannot write %s: %s\n", qPrintable(file.fileName()),
                         qPrintable(file.errorString()));
            return;
        }
        last = text;
        written.insert(name);
    }

    QString folder;
    QString widgets;
    QString log;
    QSet<QString> written;
};

void startWatching() {
    const QString folder = qEnvironmentVariable(WATCH_DIR_VARIABLE);
    if (folder.isEmpty())
        return;
    QCoreApplication* app = QCoreApplication::instance();
    auto* watch = new Watch(folder, app);
    QObject::connect(app, &QCoreApplication::aboutToQuit, watch, &Watch::record);
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(startWatching)
