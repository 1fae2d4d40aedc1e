#include "mainwindow.h"

#include "outpututility.h"
#include "ui_mainwindow.h"

#include <QCoreApplication>
#include <libusb.h>

MainWindow::MainWindow(QWidget* parent)
    : QMainWindow(parent), ui(new Ui_MainWindow), vendorId(0x0413), productId(0x5030),
      usbReady(0), progressMaximum(29)
{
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

MainWindow::~MainWindow()
{
    delete ui;
    if (usbReady == 1)
        libusb_exit(nullptr);
}

void MainWindow::on_pb_startStopSearch_clicked()
{
    if (usbReady == 0)
        return;
}

void MainWindow::on_pb_close_clicked() { QCoreApplication::exit(0); }

void MainWindow::disableElements()
{
    ui->pb_startStopSearch->setDisabled(true);
    ui->pb_close->setDisabled(true);
}

void MainWindow::enableElements()
{
    ui->pb_startStopSearch->setEnabled(true);
    ui->pb_close->setEnabled(true);
}

void MainWindow::incrementProgressByOne() { ui->pb_progress->setValue(ui->pb_progress->value() + 1); }

void MainWindow::on_pb_progress_valueChanged(int /*value*/)
{
    ui->lb_progressStatus->setText(ui->pb_progress->text());
}
