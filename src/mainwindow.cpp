#include "mainwindow.h"

#include "desktopfont.h"
#include "messageboxnames.h"
#include "outpututility.h"
#include "programfirmwareworker.h"
#include "runhold.h"
#include "runreporter.h"
#include "ui_mainwindow.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QFontMetricsF>
#include <QIcon>
#include <QMessageBox>
#include <QPalette>
#include <QPushButton>
#include <QTextBlockFormat>
#include <QTextCursor>
#include <QThread>
#include <QtMath>
#include <libusb.h>
#include <optional>

namespace {

// The style sheets give the window and the boxes light backgrounds and leave
// the text to the palette, which on a dark desktop is light. These are the
// text colours of Qt's default light palette, which the backgrounds were
// chosen with.
const QColor LIGHT_BACKGROUND_TEXT(0x00, 0x00, 0x00);
const QColor LIGHT_BACKGROUND_DISABLED_TEXT(0xbe, 0xbe, 0xbe);
const int PLACEHOLDER_ALPHA = 128;

// The style sheets' push buttons: a 3 px border and 6 px of padding on each
// side, and at least 5 em wide.
const int BUTTON_FRAME_PX = 3 + 6;
const int BUTTON_MINIMUM_EMS = 5;
// What QProgressBar's own size hint adds to the height of its font.
const int PROGRESS_BAR_TEXT_MARGIN_PX = 8;
// The widest text of the bar, at its maximum.
const int PROGRESS_PERCENT_MAXIMUM = 100;

void setLightBackgroundText(QWidget* widget) {
    QPalette palette = widget->palette();
    for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::ButtonText, QPalette::Text}) {
        palette.setColor(QPalette::Active, role, LIGHT_BACKGROUND_TEXT);
        palette.setColor(QPalette::Inactive, role, LIGHT_BACKGROUND_TEXT);
        palette.setColor(QPalette::Disabled, role, LIGHT_BACKGROUND_DISABLED_TEXT);
    }
    QColor placeholder = LIGHT_BACKGROUND_TEXT;
    placeholder.setAlpha(PLACEHOLDER_ALPHA);
    palette.setColor(QPalette::PlaceholderText, placeholder);
    widget->setPalette(palette);
}

// Style sheets give each widget they style a palette of its own when it is
// polished, taken from the application's: the text colours are set on every
// widget after that.
void keepLightBackgroundText(QWidget* top) {
    const QList<QWidget*> widgets = top->findChildren<QWidget*>();
    top->ensurePolished();
    for (QWidget* widget : widgets)
        widget->ensurePolished();
    setLightBackgroundText(top);
    for (QWidget* widget : widgets)
        setLightBackgroundText(widget);
}

// The height of a line of `font` as Qt 5 sets it: ascent and descent each
// rounded up to whole pixels. Qt 6 keeps them fractional, and so sets lines,
// and the em of the style sheets, a pixel closer; sizes taken from this
// height look the same whichever Qt the window is built against.
int lineHeight(const QFont& font) {
    const QFontMetricsF metrics(font);
    return qCeil(metrics.ascent()) + qCeil(metrics.descent());
}

// A button is never made narrower or lower than its text and the style
// sheet's frame need.
void keepRoomForText(QPushButton* button) {
    const int line = lineHeight(button->font());
    const int textWidth =
        qMax(button->fontMetrics().horizontalAdvance(button->text()), BUTTON_MINIMUM_EMS * line);
    const QSize needed(textWidth + 2 * BUTTON_FRAME_PX, line + 2 * BUTTON_FRAME_PX);
    button->setMinimumSize(needed.expandedTo(button->sizeHint()));
}

// Each paragraph of the log takes one line of lineHeight(). Appended
// paragraphs take the format of the paragraph they follow, back to the
// first, which a clear of the box resets.
void keepLogLineHeight(QTextEdit* log) {
    QTextCursor first(log->document());
    QTextBlockFormat format = first.blockFormat();
    if (format.lineHeightType() == QTextBlockFormat::FixedHeight)
        return;
    format.setLineHeight(lineHeight(log->font()), QTextBlockFormat::FixedHeight);
    first.setBlockFormat(format);
}

void fitToFont(Ui_MainWindow& form) {
    keepRoomForText(form.pb_startStopSearch);
    keepRoomForText(form.pb_close);
    QProgressBar* bar = form.pb_progress;
    bar->setMinimumHeight(lineHeight(bar->font()) + PROGRESS_BAR_TEXT_MARGIN_PX);
    const QString widest =
        QString(bar->format()).replace("%p", QString::number(PROGRESS_PERCENT_MAXIMUM));
    QLabel* status = form.lb_progressStatus;
    status->setMinimumWidth(
        qMax(status->minimumWidth(), status->fontMetrics().horizontalAdvance(widest)));
    keepLogLineHeight(form.te_outputWindow);
}

// A box without buttons would get its OK button from QMessageBox only as it
// is shown, too late for the text colours: it is added here instead.
int showMessageBox(QMessageBox::Icon icon, const QString& text, const QString& informativeText,
                   QMessageBox::StandardButtons buttons = QMessageBox::Ok,
                   QMessageBox::StandardButton defaultButton = QMessageBox::NoButton) {
    QMessageBox box;
    box.setWindowTitle("Arcade Stick updater");
    box.setStyleSheet(MESSAGE_BOX_CSS_STYLE);
    box.setWindowIcon(QIcon(":/resources/Application.ico"));
    box.setIcon(icon);
    box.setText(text);
    if (!informativeText.isEmpty())
        box.setInformativeText(informativeText);
    box.setStandardButtons(buttons);
    if (defaultButton != QMessageBox::NoButton)
        box.setDefaultButton(defaultButton);
    keepLightBackgroundText(&box);
    MessageBoxNames::nameIcon(box);
    for (QAbstractButton* button : box.buttons())
        if (auto* pushButton = qobject_cast<QPushButton*>(button))
            keepRoomForText(pushButton);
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
    const double fontRatio = DesktopFont::ratio();
    ui->centralwidget->setStyleSheet(DesktopFont::scaleStyleSheet(DESKTOP_CSS_STYLE, fontRatio));
    DesktopFont::scaleFont(ui->te_outputWindow, fontRatio);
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

    runReporter->follow(thread, worker);
    runHold = worker->runHold();
    ProgramFirmwareWorker::trackRun(thread);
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

// The buttons are disabled only once the run's thread has started.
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
