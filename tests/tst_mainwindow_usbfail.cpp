// The window when libusb cannot be initialised (libusb_init is wrapped to
// fail, see libusbinitwrap.h). One window for the whole suite: the functions
// run in order, from its construction to its destruction.
#include "libusbinitwrap.h"
#include "mainwindow.h"

#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTextBlock>
#include <QTextEdit>
#include <QTimer>
#include <QtTest>
#include <libusb.h>

class TestMainWindowUsbFail : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void logHoldsOnlyTheFailureLine();
    void searchClickShowsNothing();
    void destructionLeavesLibusbAlone();

private:
    QTextEdit* log() const { return window->findChild<QTextEdit*>("te_outputWindow"); }
    QStringList paragraphs() const;

    MainWindow* window = nullptr;
};

QStringList TestMainWindowUsbFail::paragraphs() const {
    QStringList result;
    for (QTextBlock block = log()->document()->begin(); block.isValid(); block = block.next())
        result << block.text();
    return result;
}

void TestMainWindowUsbFail::initTestCase() {
    LibusbInitWrap::initResult = LIBUSB_ERROR_OTHER;
    window = new MainWindow;
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window));
}

void TestMainWindowUsbFail::logHoldsOnlyTheFailureLine() {
    QCOMPARE(LibusbInitWrap::initCalls, 1);
    QCOMPARE(log()->toPlainText(), QString("lib usb init failed\n"));
    QCOMPARE(paragraphs(), (QStringList{"lib usb init failed", ""}));
}

void TestMainWindowUsbFail::searchClickShowsNothing() {
    // A box would be modal and block the click; the watcher records and
    // closes any box so that the suite cannot hang on one.
    QStringList boxesSeen;
    QTimer watcher;
    connect(&watcher, &QTimer::timeout, [&boxesSeen] {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            auto* box = qobject_cast<QMessageBox*>(widget);
            if (box && box->isVisible()) {
                boxesSeen << box->text();
                box->done(QMessageBox::No);
            }
        }
    });
    watcher.start(20);

    // The click is handled before mouseClick returns: a box would have been
    // shown, and closed by the watcher, inside it.
    QTest::mouseClick(window->findChild<QPushButton*>("pb_startStopSearch"), Qt::LeftButton);
    watcher.stop();

    QCOMPARE(boxesSeen, QStringList());
    QVERIFY(!QApplication::activeModalWidget());
    QCOMPARE(paragraphs(), (QStringList{"lib usb init failed", ""}));
    QCOMPARE(window->findChild<QProgressBar*>("pb_progress")->value(), 0);
    QVERIFY(window->findChild<QPushButton*>("pb_startStopSearch")->isEnabled());
    QVERIFY(window->findChild<QPushButton*>("pb_close")->isEnabled());
}

void TestMainWindowUsbFail::destructionLeavesLibusbAlone() {
    delete window;
    window = nullptr;
    QCOMPARE(LibusbInitWrap::initCalls, 1);
    QCOMPARE(LibusbInitWrap::exitCalls, 0);
    QVERIFY(!LibusbInitWrap::nonDefaultContext);
}

QTEST_MAIN(TestMainWindowUsbFail)
#include "tst_mainwindow_usbfail.moc"
