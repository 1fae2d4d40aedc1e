// The search button's device check and the launch of an update run, against
// the virtual stick through the real libusb. libusb is traced through
// link-time wraps (libusbtrace.h), which also provoke the two failures that
// libusb's Linux backend cannot be brought to by a device: a failed
// enumeration and an open that fails with LIBUSB_ERROR_BUSY.
//
// One window serves the whole suite: the log stays bound to the box of the
// first window made in the process.
#include "dfu.h"
#include "fixtures/sticktrace.h"
#include "libusbtrace.h"
#include "mainwindow.h"
#include "outpututility.h"
#include "programfirmwareworker.h"
#include "virtualstick.h"

#include <QMessageBox>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QTextEdit>
#include <QThread>
#include <QtTest>
#include <libusb.h>
#include <memory>

using LibusbTrace::Kind;

namespace {

const int RUN_TIMEOUT_MS = 20000;
const int BOX_POLL_MS = 10;

const QString NOT_FOUND_HINT = "Please check that the device is connected and make sure that you "
                               "hold HOME + OPTION on the controller when plugging in.";
const QString ACCESS_HINT = "Please start the application with sudo or add a rule for Arcade "
                            "Stick in /etc/udev/rules.d/.";

struct SeenBox {
    QString title;
    QString styleSheet;
    QList<QSize> iconSizes;
    QMessageBox::Icon icon;
    QString text;
    QString informativeText;
    QMessageBox::StandardButtons buttons;
    QMessageBox::StandardButton defaultButton;
};

// Answers each message box that comes up while it lives, recording what the
// box showed and marking the moment in the libusb trace.
class BoxAnswerer : public QObject {
public:
    explicit BoxAnswerer(QMessageBox::StandardButton answer) : answer(answer) {
        connect(&timer, &QTimer::timeout, this, &BoxAnswerer::poll);
        timer.start(BOX_POLL_MS);
    }

    QVector<SeenBox> boxes;

private:
    void poll() {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (box == nullptr || !box->isVisible())
            return;
        LibusbTrace::mark();
        boxes << SeenBox{box->windowTitle(),
                         box->styleSheet(),
                         box->windowIcon().availableSizes(),
                         box->icon(),
                         box->text(),
                         box->informativeText(),
                         box->standardButtons(),
                         box->standardButton(box->defaultButton())};
        // A box without the answer's button is ended anyway, so that a wrong
        // box fails the comparisons instead of hanging the suite.
        if (QAbstractButton* button = box->button(answer))
            button->click();
        else
            box->done(QMessageBox::Cancel);
    }

    QMessageBox::StandardButton answer;
    QTimer timer;
};

// The libusb calls since the last reset, as a line of words.
QString callSequence() {
    QStringList words;
    for (const auto& call : LibusbTrace::calls()) {
        switch (call.kind) {
        case Kind::GetList:
            words << (call.value < 0 ? "list-failed" : "list");
            break;
        case Kind::FreeList:
            words << (call.value == 1 ? "free-unref" : "free-keep");
            break;
        case Kind::Open:
            words << (call.value == 0 ? QString("open") : QString("open%1").arg(call.value));
            break;
        case Kind::Close:
            words << "close";
            break;
        case Kind::Mark:
            words << "box";
            break;
        default:
            words << "other";
        }
    }
    return words.join(' ');
}

// The object whose signal the window is handling at the moment, or null:
// reaches QObject::sender() of another object, which is protected.
struct SenderOf : QObject {
    static QObject* of(const QObject* receiver) { return (receiver->*(&SenderOf::sender))(); }
};

// Catches the run's worker, and its thread, at the first progress step that
// the window shows while the worker is still there.
class RunCatcher : public QObject {
public:
    QPointer<QObject> worker;
    QPointer<QThread> thread;
    // Kept for comparison after the thread object is gone.
    const QThread* threadSeen = nullptr;

    RunCatcher(MainWindow* window, QProgressBar* bar) {
        connect(bar, &QProgressBar::valueChanged, this, [this, window] {
            if (!worker.isNull())
                return;
            if (auto* sender = qobject_cast<ProgramFirmwareWorker*>(SenderOf::of(window))) {
                worker = sender;
                thread = sender->thread();
                threadSeen = thread.data();
            }
        });
    }
};

// Records each change of a button's enabled state, in order.
class EnabledLog : public QObject {
public:
    QStringList changes;

    void watch(QWidget* widget) { widget->installEventFilter(this); }

protected:
    bool eventFilter(QObject* object, QEvent* event) override {
        if (event->type() == QEvent::EnabledChange) {
            auto* widget = static_cast<QWidget*>(object);
            changes << widget->objectName() + (widget->isEnabled() ? " on" : " off");
        }
        return false;
    }
};

} // namespace

Q_DECLARE_METATYPE(QMessageBox::Icon)

class TestDeviceCheck : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanupTestCase();
    void notFoundWithOnlyAnotherDevice();
    void reportBoxes_data();
    void reportBoxes();
    void answerNoChangesNothing();
    void answerYesLaunchesRun();
    void secondClickBeforeStartedLaunchesNothing_data();
    void secondClickBeforeStartedLaunchesNothing();

private:
    QVector<SeenBox> clickSearch(QMessageBox::StandardButton answer);
    void putInPlace(bool plugged, const std::vector<vstick::Fault>& faults);
    void restartStickIntoApplication();
    void fillLogAndBar();
    void verifyQuestionBox(const QVector<SeenBox>& boxes);

    std::unique_ptr<vstick::VirtualStick> stick;
    std::unique_ptr<MainWindow> window;
    QPushButton* search = nullptr;
    QPushButton* close = nullptr;
    QTextEdit* log = nullptr;
    QProgressBar* bar = nullptr;
};

void TestDeviceCheck::initTestCase() {
    vstick::Options options;
    options.returnAfterMs = 0;
    options.returnAs = vstick::ReturnMode::Application;
    stick = std::make_unique<vstick::VirtualStick>(options, false);
    window = std::make_unique<MainWindow>();
    window->show();
    search = window->findChild<QPushButton*>("pb_startStopSearch");
    close = window->findChild<QPushButton*>("pb_close");
    log = window->findChild<QTextEdit*>("te_outputWindow");
    bar = window->findChild<QProgressBar*>("pb_progress");
    QVERIFY(search && close && log && bar);
    QVERIFY(log->toPlainText().isEmpty()); // libusb came up
}

void TestDeviceCheck::init() {
    LibusbTrace::reset();
}

void TestDeviceCheck::cleanupTestCase() {
    window.reset();
    stick.reset();
}

// libusb learns of a plug or unplug from its event thread, some time after
// the stick's uevent: the check must meet the bus as the row sets it.
void TestDeviceCheck::putInPlace(bool plugged, const std::vector<vstick::Fault>& faults) {
    if (stick->plugged())
        stick->unplug();
    QTRY_VERIFY_WITH_TIMEOUT(!sticktrace::listedByLibusb(), RUN_TIMEOUT_MS);
    stick->setFaults(faults);
    if (plugged) {
        stick->plug();
        QTRY_VERIFY_WITH_TIMEOUT(sticktrace::listedByLibusb(), RUN_TIMEOUT_MS);
    }
    LibusbTrace::reset();
}

// The stick restarted into its application enumerates with another product
// id: the bus then lists a device, but not the boot loader.
void TestDeviceCheck::restartStickIntoApplication() {
    putInPlace(true, {});
    libusb_device_handle* handle =
        libusb_open_device_with_vid_pid(nullptr, vstick::kVendorId, vstick::kProductId);
    QVERIFY(handle != nullptr);
    QCOMPARE(libusb_claim_interface(handle, 0), 0);
    QCOMPARE(libusb_control_transfer(handle, DFU_REQUEST_TYPE_OUT, DFU_DNLOAD, 0, 0, nullptr, 0,
                                     DFU_TIMEOUT_MS),
             0);
    unsigned char status[DFU_STATUS_LENGTH];
    libusb_control_transfer(handle, DFU_REQUEST_TYPE_IN, DFU_GETSTATUS, 0, 0, status,
                            DFU_STATUS_LENGTH, DFU_TIMEOUT_MS);
    libusb_close(handle);
    QTRY_VERIFY_WITH_TIMEOUT(sticktrace::listedByLibusb(vstick::kApplicationProductId),
                             RUN_TIMEOUT_MS);
    LibusbTrace::reset();
}

QVector<SeenBox> TestDeviceCheck::clickSearch(QMessageBox::StandardButton answer) {
    BoxAnswerer answerer(answer);
    search->click();
    return answerer.boxes;
}

void TestDeviceCheck::fillLogAndBar() {
    emit OutputUtility::Instance()->writeToOutput("from an earlier run\n");
    for (int step = 0; step < 3; ++step)
        QVERIFY(QMetaObject::invokeMethod(window.get(), "incrementProgressByOne"));
}

void TestDeviceCheck::notFoundWithOnlyAnotherDevice() {
    restartStickIntoApplication();

    const QVector<SeenBox> boxes = clickSearch(QMessageBox::Ok);

    QCOMPARE(boxes.size(), 1);
    QCOMPARE(boxes[0].icon, QMessageBox::Information);
    QCOMPARE(boxes[0].text, QString("Arcade Stick was not found."));
    QCOMPARE(boxes[0].informativeText, NOT_FOUND_HINT);
    QCOMPARE(callSequence(), QString("list free-unref box"));
    QCOMPARE(LibusbTrace::callsOf(Kind::GetList)[0].value, 1L);
}

void TestDeviceCheck::reportBoxes_data() {
    QTest::addColumn<bool>("plugged");
    QTest::addColumn<QVector<int>>("faults");
    QTest::addColumn<int>("listFailure");
    QTest::addColumn<int>("openFailure");
    QTest::addColumn<QMessageBox::Icon>("icon");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("informativeText");
    QTest::addColumn<QString>("calls");

    const QVector<int> none;
    const QVector<int> denied{vstick::Fault::DenyAccess};
    const QVector<int> twoDenied{vstick::Fault::SecondDevice, vstick::Fault::DenyAccess};

    QTest::newRow("no USB device at all")
        << false << none << 0 << 0 << QMessageBox::Information << "Arcade Stick was not found."
        << NOT_FOUND_HINT << "list free-unref box";
    QTest::newRow("enumeration fails (wrapped)")
        << true << none << int(LIBUSB_ERROR_NO_MEM) << 0 << QMessageBox::Critical
        << "No devices found." << QString() << "list-failed box";
    QTest::newRow("access denied") << true << denied << 0 << 0 << QMessageBox::Critical
                                   << "You don't have enough security privileges." << ACCESS_HINT
                                   << "list open-3 free-unref box";
    QTest::newRow("first of two matching devices denied")
        << true << twoDenied << 0 << 0 << QMessageBox::Critical
        << "You don't have enough security privileges." << ACCESS_HINT
        << "list open-3 free-unref box";
    QTest::newRow("open fails otherwise")
        << true << QVector<int>{vstick::Fault::OpenError} << 0 << 0 << QMessageBox::Critical
        << "Arcade Stick could not be opened. Error message: Input/Output Error"
        << "Error code: -1"
        << "list open-1 free-unref box";
    QTest::newRow("busy (open wrapped)")
        << true << none << 0 << int(LIBUSB_ERROR_BUSY) << QMessageBox::Critical
        << "Arcade Stick could not be opened. Error message: Resource busy"
        << "Error code: -6"
        << "list open-6 free-unref box";
}

// Every outcome but a device that opens ends in one box with an OK button,
// shown after the list has been freed; the window is left idle.
void TestDeviceCheck::reportBoxes() {
    QFETCH(bool, plugged);
    QFETCH(QVector<int>, faults);
    QFETCH(int, listFailure);
    QFETCH(int, openFailure);
    QFETCH(QMessageBox::Icon, icon);
    QFETCH(QString, text);
    QFETCH(QString, informativeText);
    QFETCH(QString, calls);

    std::vector<vstick::Fault> stickFaults;
    for (int kind : faults)
        stickFaults.push_back({static_cast<vstick::Fault::Kind>(kind)});
    putInPlace(plugged, stickFaults);
    LibusbTrace::listFailure = listFailure;
    LibusbTrace::openFailure = openFailure;

    const QVector<SeenBox> boxes = clickSearch(QMessageBox::Ok);

    QCOMPARE(boxes.size(), 1);
    const SeenBox& box = boxes[0];
    QCOMPARE(box.title, QString("Arcade Stick updater"));
    QCOMPARE(box.styleSheet, MESSAGE_BOX_CSS_STYLE);
    QVERIFY(!box.iconSizes.isEmpty());
    QCOMPARE(box.iconSizes, QIcon(":/resources/Application.ico").availableSizes());
    QCOMPARE(box.icon, icon);
    QCOMPARE(box.text, text);
    QCOMPARE(box.informativeText, informativeText);
    QCOMPARE(box.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    QCOMPARE(callSequence(), calls);
    QVERIFY(search->isEnabled() && close->isEnabled());
}

void TestDeviceCheck::verifyQuestionBox(const QVector<SeenBox>& boxes) {
    QCOMPARE(boxes.size(), 1);
    const SeenBox& box = boxes[0];
    QCOMPARE(box.title, QString("Arcade Stick updater"));
    QCOMPARE(box.styleSheet, MESSAGE_BOX_CSS_STYLE);
    QCOMPARE(box.iconSizes, QIcon(":/resources/Application.ico").availableSizes());
    QCOMPARE(box.icon, QMessageBox::Question);
    QCOMPARE(box.text, QString("Arcade Stick is ready."));
    QCOMPARE(box.informativeText, QString("Do you want to start the update process?"));
    QCOMPARE(box.buttons, QMessageBox::Yes | QMessageBox::No);
    QCOMPARE(box.defaultButton, QMessageBox::Yes);

    // The check's handle is closed and the list freed before the box is up.
    const auto trace = LibusbTrace::calls();
    QVERIFY(callSequence().startsWith("list open close free-unref box"));
    QCOMPARE(trace[2].object, trace[1].object);
    QCOMPARE(trace[3].object, trace[0].object);
}

// A launch turns the buttons off before the click's slot returns (see
// secondClickBeforeStartedLaunchesNothing), so buttons that have stayed on
// through the click show that no run was launched.
void TestDeviceCheck::answerNoChangesNothing() {
    putInPlace(true, {});
    fillLogAndBar();
    const QString logBefore = log->toHtml();
    const int barBefore = bar->value();
    EnabledLog enabled;
    enabled.watch(search);
    enabled.watch(close);

    verifyQuestionBox(clickSearch(QMessageBox::No));

    QCOMPARE(enabled.changes, QStringList());
    QCOMPARE(log->toHtml(), logBefore);
    QCOMPARE(bar->value(), barBefore);
    QVERIFY(search->isEnabled() && close->isEnabled());
    QCOMPARE(callSequence(), QString("list open close free-unref box"));
}

void TestDeviceCheck::answerYesLaunchesRun() {
    putInPlace(true, {});
    fillLogAndBar();
    EnabledLog enabled;
    enabled.watch(search);
    enabled.watch(close);
    RunCatcher run(window.get(), bar);

    verifyQuestionBox(clickSearch(QMessageBox::Yes));
    QVERIFY(log->toPlainText().isEmpty());
    QCOMPARE(bar->value(), 0);

    QTRY_COMPARE_WITH_TIMEOUT(enabled.changes.size(), 4, RUN_TIMEOUT_MS);
    QCOMPARE(enabled.changes, QStringList({"pb_startStopSearch off", "pb_close off",
                                           "pb_startStopSearch on", "pb_close on"}));
    QVERIFY(log->toPlainText().startsWith("Detected Arcade Stick\n"));
    // No update server listens: the run ends in the update check's network error.
    QCOMPARE(bar->value(), 23);
    // The run's own libusb calls come from the worker's thread, inside that
    // thread's event loop, which delivered the queued call of work().
    QVERIFY(run.threadSeen != nullptr);
    const auto runCalls = LibusbTrace::callsOf(Kind::OpenVidPid);
    QCOMPARE(runCalls.size(), size_t(1));
    QCOMPARE(runCalls[0].thread, run.threadSeen);
    QVERIFY(runCalls[0].thread != QThread::currentThread());
    QCOMPARE(runCalls[0].loopLevel, 1);
    // Both are deleted once the thread has finished.
    QTRY_VERIFY_WITH_TIMEOUT(run.worker.isNull() && run.thread.isNull(), RUN_TIMEOUT_MS);
}

void TestDeviceCheck::secondClickBeforeStartedLaunchesNothing_data() {
    QTest::addColumn<QString>("how");
    QTest::newRow("a second click") << "click";
    QTest::newRow("Space on the button, as a held key repeats") << "space";
    QTest::newRow("the slot reached again") << "slot";
}

// The buttons go off in the click's slot, before the run's thread has even
// started; whatever comes before its started() launches no second run, which
// would ask again and open the device beside the first.
void TestDeviceCheck::secondClickBeforeStartedLaunchesNothing() {
    QFETCH(QString, how);
    putInPlace(true, {});
    EnabledLog enabled;
    enabled.watch(search);
    enabled.watch(close);
    RunCatcher run(window.get(), bar);
    BoxAnswerer answerer(QMessageBox::Yes);

    search->click();
    QVERIFY(!search->isEnabled() && !close->isEnabled());
    if (how == "click")
        search->click();
    else if (how == "space")
        QTest::keyClick(search, Qt::Key_Space);
    else
        QVERIFY(QMetaObject::invokeMethod(window.get(), "on_pb_startStopSearch_clicked"));

    QTRY_COMPARE_WITH_TIMEOUT(enabled.changes.size(), 4, RUN_TIMEOUT_MS);
    QCOMPARE(enabled.changes, QStringList({"pb_startStopSearch off", "pb_close off",
                                           "pb_startStopSearch on", "pb_close on"}));
    QCOMPARE(answerer.boxes.size(), 1);
    QCOMPARE(LibusbTrace::callsOf(Kind::OpenVidPid).size(), size_t(1));
    QTRY_VERIFY_WITH_TIMEOUT(run.worker.isNull() && run.thread.isNull(), RUN_TIMEOUT_MS);
}

QTEST_MAIN(TestDeviceCheck)
#include "tst_devicecheck.moc"
