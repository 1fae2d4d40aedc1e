#include "mainwindow.h"

#include "checkmessages.h"
#include "devicecheck.h"
#include "outpututility.h"
#include "programfirmwareworker.h"
#include "runhold.h"
#include "runreporter.h"
#include "ui_mainwindow.h"
#include "windowlook.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QThread>
#include <libusb.h>

MainWindow::MainWindow(QWidget* parent)
    : QMainWindow(parent), ui(new Ui_MainWindow), vendorId(0x0413), productId(0x5030), usbReady(0),
      progressMaximum(ProgramFirmwareWorker::STEPS_IF_PROGRAMMED) {
    ui->setupUi(this);
    const double fontRatio = desktopFontRatio();
    ui->centralwidget->setStyleSheet(scaleStyleSheetFonts(DESKTOP_CSS_STYLE, fontRatio));
    scaleFont(ui->te_outputWindow, fontRatio);
    keepLightBackgroundText(ui->centralwidget);
    ui->pb_progress->setRange(0, progressMaximum);
    ui->pb_progress->setValue(0);
    ui->lb_progressStatus->setText(ui->pb_progress->text());
    fitToFont(*ui);
    connect(ui->te_outputWindow, &QTextEdit::textChanged, this,
            [this] { keepLogLineHeight(ui->te_outputWindow); });
    // The form's 600 x 400 is too small for the layout at a large system font.
    resize(size().expandedTo(minimumSizeHint()));

    OutputUtility::Instance()->initialize(ui->te_outputWindow, &outputMutex);
    runReporter = new RunReporter(this, ui->pb_progress);

    if (libusb_init(nullptr) < 0) {
        usbReady = 0;
        emit OutputUtility::Instance()->writeToOutput(QString::asprintf("lib usb init failed\n"));
    } else {
        usbReady = 1;
    }
}

MainWindow::~MainWindow() {
    // A run still under way uses libusb, and writes to the log box, until it
    // ends; the lines it left on the way are put in the box while it exists,
    // so that none is left for a box that is gone.
    runs.stopRunsAndWait();
    QCoreApplication::sendPostedEvents(OutputUtility::Instance(), QEvent::MetaCall);
    delete ui;
    if (usbReady == 1)
        libusb_exit(nullptr);
}

void MainWindow::on_pb_startStopSearch_clicked() {
    // A click that reaches the slot during a run (a held key, a click queued
    // before the buttons went off) would launch a second run on the device.
    if (usbReady == 0 || runHold)
        return;
    if (!reportAndAsk(checkDevice(vendorId, productId)))
        return;

    // Off before the thread starts: its started() comes through the event
    // loop, and a second click could come first.
    disableElements();
    ui->te_outputWindow->clear();
    ui->pb_progress->setValue(0);
    auto* thread = new QThread(nullptr);
    auto* worker = new ProgramFirmwareWorker(vendorId, productId, usbReady, nullptr);
    worker->moveToThread(thread);

    connect(thread, SIGNAL(started()), worker, SLOT(work()), Qt::QueuedConnection);
    connect(thread, SIGNAL(started()), this, SLOT(disableElements()), Qt::AutoConnection);
    connect(worker, SIGNAL(incrementProgress()), this, SLOT(incrementProgressByOne()),
            Qt::AutoConnection);
    connect(worker, SIGNAL(resultReady(int)), thread, SLOT(quit()), Qt::AutoConnection);
    connect(thread, SIGNAL(finished()), this, SLOT(enableElements()), Qt::AutoConnection);
    connect(thread, SIGNAL(finished()), worker, SLOT(deleteLater()), Qt::AutoConnection);
    connect(thread, SIGNAL(finished()), thread, SLOT(deleteLater()), Qt::AutoConnection);

    runReporter->follow(thread, worker);
    const std::shared_ptr<RunHold> hold = worker->runHold();
    connect(thread, &QThread::finished, this, [this, hold] { endRun(hold); });
    runHold = hold;
    runs.trackRun(thread);
    thread->start(QThread::InheritPriority);
}

// A run still waiting for a device that is not there is not held: the window
// closes, and the end of the event loop stops the run before libusb is shut
// down.
void MainWindow::closeEvent(QCloseEvent* event) {
    if (!closeMayGoThrough()) {
        event->ignore();
        return;
    }
    QMainWindow::closeEvent(event);
}

// The button is off during a run; a click that comes all the same is held.
void MainWindow::on_pb_close_clicked() {
    if (closeMayGoThrough())
        QCoreApplication::exit(0);
}

// A close that may not go through yet is held, and made once the run's
// thread has finished.
bool MainWindow::closeMayGoThrough() {
    if (!runHold || runHold->releaseForClose())
        return true;
    closeHeld = true;
    return false;
}

void MainWindow::disableElements() {
    ui->pb_startStopSearch->setDisabled(true);
    ui->pb_close->setDisabled(true);
}

void MainWindow::enableElements() {
    ui->pb_startStopSearch->setEnabled(true);
    ui->pb_close->setEnabled(true);
}

// Only the end of the run under way releases its hold: an earlier run's end
// must not let a close through while a later run has the device.
void MainWindow::endRun(const std::shared_ptr<RunHold>& hold) {
    if (hold != runHold)
        return;
    runHold.reset();
    if (closeHeld) {
        closeHeld = false;
        close();
    }
}

void MainWindow::incrementProgressByOne() {
    ui->pb_progress->setValue(ui->pb_progress->value() + 1);
}

void MainWindow::on_pb_progress_valueChanged(int /*value*/) {
    ui->lb_progressStatus->setText(ui->pb_progress->text());
}
