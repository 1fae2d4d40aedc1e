#include "mainwindow.h"

#include "outpututility.h"
#include "programfirmwareworker.h"
#include "ui_mainwindow.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QIcon>
#include <QMessageBox>
#include <QThread>
#include <libusb.h>
#include <optional>

namespace {

int showMessageBox(QMessageBox::Icon icon, const QString& text, const QString& informativeText,
                   QMessageBox::StandardButtons buttons = QMessageBox::NoButton,
                   QMessageBox::StandardButton defaultButton = QMessageBox::NoButton) {
    QMessageBox box;
    box.setWindowTitle("Arcade Stick updater");
    box.setStyleSheet(MESSAGE_BOX_CSS_STYLE);
    box.setWindowIcon(QIcon(":/resources/Application.ico"));
    box.setIcon(icon);
    box.setText(text);
    if (!informativeText.isEmpty())
        box.setInformativeText(informativeText);
    if (buttons != QMessageBox::NoButton)
        box.setStandardButtons(buttons);
    if (defaultButton != QMessageBox::NoButton)
        box.setDefaultButton(defaultButton);
    return box.exec();
}

// Opens and at once closes the first listed device with both ids: libusb's
// result for that open, or nothing when no device matches. Devices whose
// descriptor cannot be read are skipped.
std::optional<int> openFirstMatch(libusb_device** list, int vendorId, int productId) {
    for (libusb_device** entry = list; *entry != nullptr; ++entry) {
        libusb_device_descriptor descriptor;
        if (libusb_get_device_descriptor(*entry, &descriptor) < 0)
            continue;
        if (descriptor.idVendor != vendorId || descriptor.idProduct != productId)
            continue;
        libusb_device_handle* handle = nullptr;
        const int opened = libusb_open(*entry, &handle);
        if (opened == 0)
            libusb_close(handle);
        return opened;
    }
    return std::nullopt;
}

void showOpenFailure(int error) {
    if (error == LIBUSB_ERROR_ACCESS) {
        showMessageBox(QMessageBox::Critical, "You don't have enough security privileges.",
                       "Please start the application with sudo or add a rule for Arcade Stick "
                       "in /etc/udev/rules.d/.");
        return;
    }
    showMessageBox(QMessageBox::Critical,
                   QString("Arcade Stick could not be opened. ") +
                       "Error message: " + libusb_strerror(error),
                   "Error code: " + QString::number(error));
}

// Tells the user what the check found; true when the device opened and the
// user agreed to the update. No device is held open and no list is held while
// a box is shown.
bool checkDeviceAndAsk(int vendorId, int productId) {
    libusb_device** list = nullptr;
    if (libusb_get_device_list(nullptr, &list) < 0) {
        showMessageBox(QMessageBox::Critical, "No devices found.", QString());
        return false;
    }
    const std::optional<int> opened = openFirstMatch(list, vendorId, productId);
    libusb_free_device_list(list, 1);

    if (!opened) {
        showMessageBox(QMessageBox::Information, "Arcade Stick was not found.",
                       "Please check that the device is connected and make sure that you hold "
                       "HOME + OPTION on the controller when plugging in.");
        return false;
    }
    if (*opened != 0) {
        showOpenFailure(*opened);
        return false;
    }
    return showMessageBox(QMessageBox::Question, "Arcade Stick is ready.",
                          "Do you want to start the update process?",
                          QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes) == QMessageBox::Yes;
}

} // namespace

MainWindow::MainWindow(QWidget* parent)
    : QMainWindow(parent), ui(new Ui_MainWindow), vendorId(0x0413), productId(0x5030), usbReady(0),
      progressMaximum(29) {
    ui->setupUi(this);
    ui->centralwidget->setStyleSheet(DESKTOP_CSS_STYLE);
    ui->pb_progress->setRange(0, progressMaximum);
    ui->pb_progress->setValue(0);
    ui->lb_progressStatus->setText(ui->pb_progress->text());

    OutputUtility::Instance()->initialize(ui->te_outputWindow, &outputMutex);

    if (libusb_init(nullptr) < 0) {
        usbReady = 0;
        emit OutputUtility::Instance()->writeToOutput(QString::asprintf("lib usb init failed\n"));
    } else {
        usbReady = 1;
    }
}

MainWindow::~MainWindow() {
    delete ui;
    // A run still under way uses libusb until it ends.
    ProgramFirmwareWorker::stopRunsAndWait();
    if (usbReady == 1)
        libusb_exit(nullptr);
}

void MainWindow::on_pb_startStopSearch_clicked() {
    if (usbReady == 0)
        return;
    if (!checkDeviceAndAsk(vendorId, productId))
        return;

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

    ProgramFirmwareWorker::trackRun(thread);
    thread->start(QThread::InheritPriority);
}

// A run still waiting for the device is not held: the window closes, and the
// end of the event loop stops the run before libusb is shut down.
void MainWindow::closeEvent(QCloseEvent* event) {
    if (runHoldsDevice()) {
        closeHeld = true;
        event->ignore();
        return;
    }
    QMainWindow::closeEvent(event);
}

// The buttons are disabled from the run thread's start to its end; the bar
// counts the run's steps.
bool MainWindow::runHoldsDevice() const {
    return !ui->pb_close->isEnabled() && ui->pb_progress->value() > STEPS_BEFORE_DEVICE;
}

void MainWindow::on_pb_close_clicked() {
    QCoreApplication::exit(0);
}

void MainWindow::disableElements() {
    ui->pb_startStopSearch->setDisabled(true);
    ui->pb_close->setDisabled(true);
}

void MainWindow::enableElements() {
    ui->pb_startStopSearch->setEnabled(true);
    ui->pb_close->setEnabled(true);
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
