// The tool as the desktop sees it over the session bus: whole update runs
// through the window (offscreen), against the virtual stick and a scripted
// update server on port 80 of a private loopback, watched by a fake
// taskbar (a listener of the launcher-entry Update signal) and a fake
// notification server, both on a private dbus-daemon of the suite's own.
//
// With STICK_DESKTOP_BUS=none the suite gets no session bus at all and checks
// that the same runs work as before. STICK_DESKTOP_WRITE=DIR runs the stick
// with a real one's flash timing and writes, for each row, what the window's
// bar and the taskbar showed over time (ROW.tsv: milliseconds, "bar" or
// "taskbar", the share shown) and the notification (ROW.json), for
// scripts/desktop-pictures.
#include "fixtures/packages.h"
#include "fixtures/scriptedserver.h"
#include "fixtures/sticktrace.h"
#include "fixtures/windowdriver.h"
#include "launcherentry.h"
#include "mainwindow.h"
#include "runnotifier.h"
#include "runtracker.h"
#include "virtualstick.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProgressBar>
#include <QtTest>
#include <memory>

using namespace testpackages;

namespace {

const int LISTED_TIMEOUT_MS = 10000;
const int BUS_TIMEOUT_MS = 20000;
const int WINDOW_TIMEOUT_MS = 20000;
// The bus daemon ends by itself after this, should the suite not stop it.
const char BUS_LIFETIME_SECONDS[] = "900";
const char FAKE_CONNECTION[] = "fake-desktop";
const int IMAGE_SIZE = 40 * 1024;
const int MINIMUM_WRITE_VALUES = 20;

enum Reply { Programmed, UpToDate, ServerDown };

// One Update signal as the taskbar got it, and when.
struct Update {
    QString appUri;
    QVariantMap properties;
    qint64 atMs;
};

// The taskbar's side of the launcher-entry interface.
class FakeTaskbar : public QObject {
    Q_OBJECT

public:
    QList<Update> updates;
    QElapsedTimer clock;

public slots:
    void update(const QString& appUri, const QVariantMap& properties) {
        updates << Update{appUri, properties, clock.elapsed()};
    }
};

struct Notification {
    QString appName;
    QString icon;
    QString summary;
    QString body;
    QVariantMap hints;
};

// The parts of a notification server that a client may use.
class FakeNotificationServer : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

public:
    QList<Notification> received;
    int informationRequests = 0;

public slots:
    uint Notify(const QString& appName, uint replacesId, const QString& icon,
                const QString& summary, const QString& body, const QStringList& actions,
                const QVariantMap& hints, int timeout) {
        Q_UNUSED(replacesId)
        Q_UNUSED(actions)
        Q_UNUSED(timeout)
        received << Notification{appName, icon, summary, body, hints};
        return uint(received.size());
    }
    QString GetServerInformation(QString& vendor, QString& version, QString& specVersion) {
        ++informationRequests;
        vendor = "tests";
        version = "1";
        specVersion = "1.2";
        return "fake";
    }
};

} // namespace

class TestDesktopBus : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void runs_data();
    void runs();

private:
    bool busWanted() const { return qgetenv("STICK_DESKTOP_BUS") != "none"; }
    void writeRecord(const QList<QPair<qint64, int>>& barValues);
    void startBus();
    void startRun(int reply);
    void waitForBusToCatchUp();
    void verifyProgress(int reply);

    QProcess busDaemon;
    QTemporaryDir work;
    std::unique_ptr<vstick::VirtualStick> stick;
    std::unique_ptr<MainWindow> window;
    std::unique_ptr<WindowDriver> driver;
    std::unique_ptr<QWidget> otherWindow;
    std::unique_ptr<ScriptedServer> server;
    FakeTaskbar taskbar;
    FakeNotificationServer notifications;
};

// The tool's connection to the session bus is made on its first use, from
// the address in the environment: the daemon runs before any window exists.
void TestDesktopBus::initTestCase() {
    QVERIFY(work.isValid());
    if (busWanted())
        startBus();
    else
        qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + work.filePath("no-bus").toUtf8());

    vstick::Options options;
    if (qEnvironmentVariableIsSet("STICK_DESKTOP_WRITE"))
        options.profile = vstick::Profile::Realistic;
    stick = std::make_unique<vstick::VirtualStick>(options, false);
    window = std::make_unique<MainWindow>();
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get(), WINDOW_TIMEOUT_MS));
    driver = std::make_unique<WindowDriver>(*window);
    otherWindow = std::make_unique<QWidget>();
    otherWindow->resize(200, 100);
    otherWindow->show();
    QVERIFY(QTest::qWaitForWindowExposed(otherWindow.get(), WINDOW_TIMEOUT_MS));
    QCOMPARE(QDBusConnection::sessionBus().isConnected(), busWanted());
}

void TestDesktopBus::startBus() {
    busDaemon.start("timeout", {BUS_LIFETIME_SECONDS, "dbus-daemon", "--session", "--nofork",
                                "--print-address=1"});
    QVERIFY(busDaemon.waitForStarted(BUS_TIMEOUT_MS));
    QTRY_VERIFY_WITH_TIMEOUT(busDaemon.canReadLine(), BUS_TIMEOUT_MS);
    const QByteArray address = busDaemon.readLine().trimmed();
    qputenv("DBUS_SESSION_BUS_ADDRESS", address);

    QDBusConnection fake = QDBusConnection::connectToBus(QString(address), FAKE_CONNECTION);
    QVERIFY(fake.isConnected());
    QVERIFY(fake.connect(QString(), QString(), LauncherEntry::INTERFACE, LauncherEntry::SIGNAL_NAME,
                         &taskbar, SLOT(update(QString, QVariantMap))));
    QVERIFY(fake.registerObject(RunNotifier::OBJECT_PATH, &notifications,
                                QDBusConnection::ExportAllSlots));
    QVERIFY(fake.registerService(RunNotifier::SERVICE));
}

void TestDesktopBus::cleanupTestCase() {
    server.reset();
    driver.reset();
    otherWindow.reset();
    window.reset();
    stick.reset();
    QDBusConnection::disconnectFromBus(FAKE_CONNECTION);
    if (busDaemon.state() != QProcess::NotRunning) {
        busDaemon.terminate();
        QVERIFY(busDaemon.waitForFinished(BUS_TIMEOUT_MS));
    }
}

void TestDesktopBus::init() {
    taskbar.updates.clear();
    notifications.received.clear();
    server.reset();
}

void TestDesktopBus::runs_data() {
    QTest::addColumn<int>("reply");
    QTest::addColumn<bool>("windowActive");
    QTest::addColumn<QString>("lastLine");
    QTest::addColumn<QString>("summary");
    QTest::addColumn<QString>("body");

    const QString updated = "Arcade Stick updated to 1.1.0";
    const QString current = "Arcade Stick is up to date (1.2.3)";
    const QString netError = "Net error: -1";
    const QString advice = "Check your internet connection, then run the update again later.";
    QTest::newRow("programmed, window in the background")
        << int(Programmed) << false << "Successfully programmed\n"
        << updated << QString();
    QTest::newRow("programmed, window active")
        << int(Programmed) << true << "Successfully programmed\n"
        << QString() << QString();
    QTest::newRow("up to date, window in the background")
        << int(UpToDate) << false << "Already version 1.2.3" << current << QString();
    QTest::newRow("server down, window in the background")
        << int(ServerDown) << false << netError + "\n"
        << netError << advice;
    QTest::newRow("server down, window active") << int(ServerDown) << true << netError + "\n"
                                                << QString() << QString();
}

void TestDesktopBus::runs() {
    QFETCH(int, reply);
    QFETCH(bool, windowActive);
    QFETCH(QString, lastLine);
    QFETCH(QString, summary);
    QFETCH(QString, body);

    startRun(reply);
    QList<QPair<qint64, int>> barValues;
    const QMetaObject::Connection barWatch =
        connect(driver->progressBar(), &QProgressBar::valueChanged, this,
                [&](int value) { barValues << qMakePair(taskbar.clock.elapsed(), value); });
    taskbar.clock.start();
    driver->clickSearch(QMessageBox::Yes);
    // The question box has just taken the activation, and given it back to
    // one of the windows or to none; the run goes on for a while yet, waiting
    // for the stick for 0.4 s at least.
    QWidget* active = windowActive ? static_cast<QWidget*>(window.get()) : otherWindow.get();
    active->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(active, WINDOW_TIMEOUT_MS));
    QVERIFY(driver->waitForRunEnd());
    QCOMPARE(driver->logLines().last(), lastLine);
    QCOMPARE(driver->progressBar()->value(), reply == Programmed ? RunTracker::RUN_STEPS : 23);
    if (!busWanted())
        return;

    disconnect(barWatch);
    waitForBusToCatchUp();
    if (qEnvironmentVariableIsSet("STICK_DESKTOP_WRITE"))
        writeRecord(barValues);
    verifyProgress(reply);
    const bool urgent = reply == ServerDown;
    const QVariantMap last = taskbar.updates.last().properties;
    QCOMPARE(last.value("progress-visible"), QVariant(false));
    QCOMPARE(last.value("urgent", false).toBool(), urgent);

    if (summary.isEmpty()) {
        QCOMPARE(notifications.received.size(), 0);
        return;
    }
    QCOMPARE(notifications.received.size(), 1);
    const Notification& notification = notifications.received.first();
    QCOMPARE(notification.summary, summary);
    QCOMPARE(notification.body, body);
    QCOMPARE(notification.appName, QString("Arcade Stick Update Tool"));
    QCOMPARE(notification.icon, QString("arcade-stick-update-tool"));
    QCOMPARE(notification.hints.value("desktop-entry").toString(),
             QString("io.github.arcadestick.UpdateTool"));
}

void TestDesktopBus::writeRecord(const QList<QPair<qint64, int>>& barValues) {
    const QString base = qEnvironmentVariable("STICK_DESKTOP_WRITE") + "/" +
                         QString(QTest::currentDataTag()).replace(QRegularExpression("\\W+"), "-");
    QFile table(base + ".tsv");
    QVERIFY(table.open(QIODevice::WriteOnly | QIODevice::Text));
    QTextStream out(&table);
    for (const auto& [atMs, value] : barValues)
        out << atMs << "\tbar\t" << double(value) / RunTracker::RUN_STEPS << "\n";
    for (const Update& update : taskbar.updates)
        if (update.properties.contains("progress"))
            out << update.atMs << "\ttaskbar\t" << update.properties["progress"].toDouble() << "\n";
    if (notifications.received.isEmpty())
        return;
    const Notification& notification = notifications.received.first();
    QFile json(base + ".json");
    QVERIFY(json.open(QIODevice::WriteOnly));
    json.write(QJsonDocument(QJsonObject{{"app_name", notification.appName},
                                         {"icon", notification.icon},
                                         {"summary", notification.summary},
                                         {"body", notification.body}})
                   .toJson());
}

// Plugs the stick in and has the server answer as `reply` says.
void TestDesktopBus::startRun(int reply) {
    if (stick->plugged())
        stick->unplug();
    stick->plug();
    QTRY_VERIFY_WITH_TIMEOUT(sticktrace::listedByLibusb(), LISTED_TIMEOUT_MS);
    if (reply == Programmed)
        server = std::make_unique<ScriptedServer>(
            ScriptedServer::payloadReply(packageOf(randomBytes(IMAGE_SIZE, 31))));
    else if (reply == UpToDate)
        server = std::make_unique<ScriptedServer>(
            ScriptedServer::payloadReply(package(0, VERSION_1_2_3, 0)));
    if (server)
        QVERIFY(server->listening());
}

// The tool's connection delivers its messages in the order in which it sent
// them, and the fakes handle them in that order: once a request sent after
// the run's end has been answered, whatever the run sent has arrived.
void TestDesktopBus::waitForBusToCatchUp() {
    const int before = notifications.informationRequests;
    QDBusMessage ask =
        QDBusMessage::createMethodCall(RunNotifier::SERVICE, RunNotifier::OBJECT_PATH,
                                       RunNotifier::INTERFACE, "GetServerInformation");
    QDBusPendingCallWatcher answered(QDBusConnection::sessionBus().asyncCall(ask));
    QTRY_VERIFY_WITH_TIMEOUT(answered.isFinished(), BUS_TIMEOUT_MS);
    QVERIFY2(!answered.isError(), qPrintable(answered.error().message()));
    QCOMPARE(notifications.informationRequests, before + 1);
}

// The taskbar was shown the run's progress, rising from its start to its
// end; a run that programs the stick reaches 1 and moves all through the
// write, whose bytes lie between the bar's 24th and 25th steps.
void TestDesktopBus::verifyProgress(int reply) {
    // An activation of the window takes back the urgency of an earlier run.
    while (!taskbar.updates.isEmpty() &&
           taskbar.updates.first().properties == QVariantMap{{"urgent", false}})
        taskbar.updates.removeFirst();
    QVERIFY(!taskbar.updates.isEmpty());
    QList<double> values;
    for (const Update& update : taskbar.updates) {
        QCOMPARE(update.appUri, QString(LauncherEntry::APP_URI));
        if (update.properties.contains("progress"))
            values << update.properties.value("progress").toDouble();
    }
    QCOMPARE(taskbar.updates.first().properties.value("progress-visible"), QVariant(true));
    QVERIFY(!values.isEmpty());
    for (int i = 1; i < values.size(); ++i)
        QVERIFY2(values[i] > values[i - 1], qPrintable(QString("value %1 of %2: %3 after %4")
                                                           .arg(i)
                                                           .arg(values.size())
                                                           .arg(values[i])
                                                           .arg(values[i - 1])));
    for (int i = 0; i + 1 < taskbar.updates.size(); ++i)
        QVERIFY(!taskbar.updates[i].properties.contains("progress-visible") || i == 0);
    if (reply != Programmed) {
        QVERIFY(values.last() < 1.0);
        return;
    }
    QCOMPARE(values.last(), 1.0);
    RunTracker beforeWrite;
    beforeWrite.start();
    for (int step = 0; step < 24; ++step)
        beforeWrite.addStep();
    RunTracker afterWrite = beforeWrite;
    afterWrite.addFlashed(1, 1);
    afterWrite.addStep();
    const auto duringWrite = std::count_if(values.begin(), values.end(), [&](double value) {
        return value > beforeWrite.progress() && value < afterWrite.progress();
    });
    QVERIFY2(duringWrite >= MINIMUM_WRITE_VALUES,
             qPrintable(QString("%1 values during the write").arg(duringWrite)));
}

QTEST_MAIN(TestDesktopBus)
#include "tst_desktopbus.moc"
