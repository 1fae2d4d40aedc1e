// The window and its message boxes as a screen reader finds them: through
// the real AT-SPI bus (tests/run-in-atspi) on an Xvfb of its own, read by
// Debian's pyatspi (tests/atspi-probe.py) from outside the process. Every
// object a user can reach has a role and a name, the log and the progress bar
// say what they are, and the bar's description follows a whole update run
// against the virtual stick and a scripted update server on port 80 of a
// private loopback; the log's new lines arrive as inserted text.
#include "fixtures/packages.h"
#include "fixtures/scriptedserver.h"
#include "fixtures/sticktrace.h"
#include "fixtures/windowdriver.h"
#include "libusbtrace.h"
#include "mainwindow.h"
#include "virtualstick.h"

#include <QAccessible>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMessageBox>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QtTest>
#include <functional>
#include <memory>

using namespace testpackages;

namespace {

const char WINDOW_TITLE[] = "Arcade Stick Update Tool";
const char BOX_TITLE[] = "Arcade Stick updater";
// Layout containers, and the row of a box's buttons: assistive technology
// passes over them to their children.
const QStringList CONTAINER_ROLES{"filler", "panel"};
const int PROBE_TIMEOUT_MS = 60000;
const int REGISTER_TIMEOUT_MS = 30000;
const int READY_POLL_MS = 50;
const int BOX_POLL_MS = 20;
const int WINDOW_TIMEOUT_MS = 20000;
const int LISTED_TIMEOUT_MS = 10000;
const int WATCH_SECONDS = 120;
const int IMAGE_SIZE = 8 * 1024;

struct Entry {
    QString window;
    QString role;
    QString name;
    QString description;
};

// Runs the probe and waits for it, serving the bus meanwhile: the probe's
// questions are answered by this process's event loop.
QByteArray runProbe(const QStringList& arguments) {
    QProcess probe;
    probe.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    probe.start(PROBE_PROGRAM, arguments);
    QElapsedTimer waited;
    waited.start();
    while (probe.state() != QProcess::NotRunning && waited.elapsed() < PROBE_TIMEOUT_MS)
        QTest::qWait(BOX_POLL_MS);
    if (probe.state() != QProcess::NotRunning) {
        probe.kill();
        probe.waitForFinished();
        return QByteArray();
    }
    return probe.readAllStandardOutput();
}

QList<Entry> objectsShowing() {
    QList<Entry> entries;
    const QByteArray out = runProbe({"tree", QString::number(QCoreApplication::applicationPid())});
    for (const QByteArray& line : out.split('\n')) {
        if (line.isEmpty())
            continue;
        const QJsonObject object = QJsonDocument::fromJson(line).object();
        entries << Entry{object["window"].toString(), object["role"].toString(),
                         object["name"].toString(), object["description"].toString()};
    }
    return entries;
}

QList<Entry> of(const QList<Entry>& entries, const QString& window) {
    QList<Entry> found;
    for (const Entry& entry : entries)
        if (entry.window == window)
            found << entry;
    return found;
}

// The objects without a role, or without a name that is not a container.
QStringList unnamed(const QList<Entry>& entries) {
    QStringList found;
    for (const Entry& entry : entries)
        if (entry.role.isEmpty() || (entry.name.isEmpty() && !CONTAINER_ROLES.contains(entry.role)))
            found << QString("%1 \"%2\"").arg(entry.role, entry.name);
    return found;
}

bool has(const QList<Entry>& entries, const QString& role, const QString& name) {
    return std::any_of(entries.begin(), entries.end(), [&](const Entry& entry) {
        return entry.role == role && entry.name == name;
    });
}

} // namespace

class TestAccessibility : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void cleanup();
    void window();
    void boxes_data();
    void boxes();
    void barDescriptionFollowsARun();

private:
    QList<Entry> objectsOfBox(const std::function<void()>& click, QMessageBox::StandardButton);

    std::unique_ptr<vstick::VirtualStick> stick;
    std::unique_ptr<MainWindow> mainWindow;
    std::unique_ptr<WindowDriver> driver;
};

void TestAccessibility::initTestCase() {
    QVERIFY2(qEnvironmentVariableIsSet("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"),
             "run through tests/run-in-atspi");
    // With a real stick's flash timing, so that the write takes a while.
    vstick::Options options;
    options.profile = vstick::Profile::Realistic;
    stick = std::make_unique<vstick::VirtualStick>(options, false);
    mainWindow = std::make_unique<MainWindow>();
    mainWindow->show();
    QVERIFY(QTest::qWaitForWindowExposed(mainWindow.get(), WINDOW_TIMEOUT_MS));
    driver = std::make_unique<WindowDriver>(*mainWindow);
    QVERIFY(QAccessible::isActive());
    // The bridge registers the application with the bus's registry as it
    // starts, which the probe then finds.
    QElapsedTimer waited;
    waited.start();
    while (of(objectsShowing(), WINDOW_TITLE).isEmpty()) {
        QVERIFY2(waited.elapsed() < REGISTER_TIMEOUT_MS, "the window never came up on AT-SPI");
        QTest::qWait(READY_POLL_MS);
    }
}

void TestAccessibility::cleanupTestCase() {
    driver.reset();
    mainWindow.reset();
    stick.reset();
}

void TestAccessibility::cleanup() {
    LibusbTrace::reset();
}

void TestAccessibility::window() {
    const QList<Entry> window = of(objectsShowing(), WINDOW_TITLE);
    QVERIFY2(unnamed(window).isEmpty(), qPrintable(unnamed(window).join(", ")));
    QVERIFY(has(window, "frame", WINDOW_TITLE));
    QVERIFY(has(window, "label", "Hold HOME + OPTION and insert Arcade Stick"));
    QVERIFY(has(window, "push button", "Search for device"));
    QVERIFY(has(window, "push button", "Close"));
    QVERIFY(has(window, "text", "Update log"));
    QVERIFY(has(window, "progress bar", "Update progress"));
    for (const Entry& entry : window)
        if (entry.role == "progress bar")
            QCOMPARE(entry.description, QString("No update under way"));
}

void TestAccessibility::boxes_data() {
    QTest::addColumn<bool>("plugged");
    QTest::addColumn<int>("listFailure");
    QTest::addColumn<int>("openFailure");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("buttons");
    QTest::addColumn<QString>("icon");

    const QStringList ok{"OK"};
    QTest::newRow("enumeration") << true << -1 << 0 << "No devices found." << ok << "Error";
    QTest::newRow("not found") << false << 0 << 0 << "Arcade Stick was not found." << ok
                               << "Information";
    QTest::newRow("access") << true << 0 << -3 << "You don't have enough security privileges." << ok
                            << "Error";
    QTest::newRow("open error") << true << 0 << -6
                                << "Arcade Stick could not be opened. Error message: Resource busy"
                                << ok << "Error";
    QTest::newRow("question") << true << 0 << 0 << "Arcade Stick is ready."
                              << QStringList{"Yes", "No"} << "Question";
}

void TestAccessibility::boxes() {
    QFETCH(bool, plugged);
    QFETCH(int, listFailure);
    QFETCH(int, openFailure);
    QFETCH(QString, text);
    QFETCH(QStringList, buttons);
    QFETCH(QString, icon);

    if (stick->plugged() != plugged) {
        plugged ? stick->plug() : stick->unplug();
        QTRY_COMPARE_WITH_TIMEOUT(sticktrace::listedByLibusb(), plugged, LISTED_TIMEOUT_MS);
    }
    LibusbTrace::listFailure = listFailure;
    LibusbTrace::openFailure = openFailure;
    const QMessageBox::StandardButton answer =
        buttons.size() > 1 ? QMessageBox::No : QMessageBox::Ok;
    const QList<Entry> box = objectsOfBox([this] { driver->searchButton()->click(); }, answer);
    QVERIFY2(!box.isEmpty(), "the box never came up on AT-SPI");
    QVERIFY2(unnamed(box).isEmpty(), qPrintable(unnamed(box).join(", ")));
    QVERIFY(has(box, "label", text));
    QVERIFY(has(box, "image", icon));
    for (const QString& button : buttons)
        QVERIFY2(has(box, "push button", button), qPrintable(button));
}

// The objects of the box that `click` brings up, read while it is shown;
// the box is then answered with `answer`.
QList<Entry> TestAccessibility::objectsOfBox(const std::function<void()>& click,
                                             QMessageBox::StandardButton answer) {
    QList<Entry> found;
    bool reading = false;
    QTimer poll;
    connect(&poll, &QTimer::timeout, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (reading || box == nullptr || !box->isVisible() || !box->windowHandle()->isExposed())
            return;
        reading = true;
        QElapsedTimer waited;
        waited.start();
        while (found.isEmpty() && waited.elapsed() < REGISTER_TIMEOUT_MS)
            found = of(objectsShowing(), BOX_TITLE);
        poll.stop();
        if (QAbstractButton* button = box->button(answer))
            button->click();
        else
            box->done(QMessageBox::Cancel);
    });
    poll.start(BOX_POLL_MS);
    click();
    return found;
}

void TestAccessibility::barDescriptionFollowsARun() {
    if (!stick->plugged()) {
        stick->plug();
        QTRY_VERIFY_WITH_TIMEOUT(sticktrace::listedByLibusb(), LISTED_TIMEOUT_MS);
    }
    ScriptedServer server(ScriptedServer::payloadReply(packageOf(randomBytes(IMAGE_SIZE, 5))));
    QVERIFY(server.listening());

    QProcess watcher;
    watcher.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    watcher.start(PROBE_PROGRAM, {"watch", QString::number(QCoreApplication::applicationPid()),
                                  QString::number(WATCH_SECONDS)});
    QVERIFY(watcher.waitForStarted());
    // The bridge sends only the events that a listener has asked the
    // registry for, and learns of a new listener a little later: the bar's
    // description is announced until the watcher has heard it.
    QProgressBar* bar = driver->progressBar();
    QElapsedTimer waited;
    waited.start();
    while (!watcher.canReadLine()) {
        QVERIFY2(waited.elapsed() < REGISTER_TIMEOUT_MS, "the watcher heard nothing");
        QAccessibleEvent announce(bar, QAccessible::DescriptionChanged);
        QAccessible::updateAccessibility(&announce);
        QTest::qWait(READY_POLL_MS);
    }
    QCOMPARE(watcher.readLine().trimmed(), QByteArray("ready"));

    QVERIFY(driver->runUpdate());
    QTRY_COMPARE_WITH_TIMEOUT(watcher.state(), QProcess::NotRunning,
                              WATCH_SECONDS * 1000 + PROBE_TIMEOUT_MS);
    QStringList descriptions;
    QStringList inserted;
    for (const QByteArray& line : watcher.readAllStandardOutput().split('\n')) {
        const QString text = QString::fromUtf8(line);
        if (text.startsWith("description: "))
            descriptions << text.mid(int(strlen("description: ")));
        else if (text.startsWith("inserted: "))
            inserted << QJsonDocument::fromJson("[" + line.mid(int(strlen("inserted: "))) + "]")
                            .array()
                            .first()
                            .toString();
    }
    // Announcements still on their way when the watcher got ready.
    while (!descriptions.isEmpty() && descriptions.first() == "No update under way")
        descriptions.removeFirst();
    // The probe reads a description when its event comes in, so a stage of a
    // few milliseconds may be passed over; waiting for the stick and writing
    // it take long enough to be seen.
    const QStringList stages{"Searching for the Arcade Stick", "Checking for an update",
                             "Downloading the update", "Writing the update to the Arcade Stick",
                             "Done: Arcade Stick updated to 1.1.0"};
    const QString seen = descriptions.join(" | ");
    int next = 0;
    for (const QString& description : descriptions) {
        while (next < stages.size() && stages[next] != description)
            ++next;
        QVERIFY2(next < stages.size(), qPrintable("out of order or unknown: " + seen));
    }
    for (const QString& stage : {stages[0], stages[3], stages[4]})
        QVERIFY2(descriptions.contains(stage), qPrintable(stage + " not in: " + seen));
    const QString log = inserted.join(QString());
    for (const QString& line : driver->logLines())
        QVERIFY2(log.contains(line.trimmed()), qPrintable(line));
}

QTEST_MAIN(TestAccessibility)
#include "tst_accessibility.moc"
