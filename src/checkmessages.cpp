// The device check's message boxes; see checkmessages.h.
#include "checkmessages.h"

#include "devicecheck.h"
#include "mainwindow.h"
#include "messageboxnames.h"
#include "windowlook.h"

#include <QIcon>
#include <QMessageBox>
#include <QPushButton>

namespace {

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
    // The enumeration failure passes no second text, so its box shows the main line alone.
    if (!informativeText.isEmpty())
        box.setInformativeText(informativeText);
    box.setStandardButtons(buttons);
    if (defaultButton != QMessageBox::NoButton)
        box.setDefaultButton(defaultButton);
    // Has to follow setStandardButtons: the buttons must exist by now to get their text colours.
    keepLightBackgroundText(&box);
    MessageBoxNames::nameIcon(box);
    for (QAbstractButton* button : box.buttons())
        if (auto* pushButton = qobject_cast<QPushButton*>(button))
            keepRoomForText(pushButton);
    // Blocks in a nested event loop until the box is closed, then gives the StandardButton chosen.
    // Escape in a Yes/No box counts as No, its one button with the No role.
    return box.exec();
}

} // namespace

// Each failing outcome shows a box with OK alone, so its answer is ignored, and returns false;
// only Ready leaves the switch and reaches the question. A new failing outcome needs a case that
// returns, or the user would be offered the update.
bool reportAndAsk(const DeviceCheck& check) {
    switch (check.outcome) {
    case DeviceCheck::EnumerationFailed:
        showMessageBox(QMessageBox::Critical, "No devices found.", QString());
        return false;
    case DeviceCheck::NotFound:
        showMessageBox(QMessageBox::Information, "Arcade Stick was not found.",
                       "Please check that the device is connected and make sure that you hold "
                       "HOME + OPTION on the controller when plugging in.");
        return false;
    case DeviceCheck::AccessDenied:
        showMessageBox(QMessageBox::Critical, "You don't have enough security privileges.",
                       "Please start the application with sudo or add a rule for Arcade Stick "
                       "in /etc/udev/rules.d/.");
        return false;
    case DeviceCheck::OpenFailed:
        // Only this outcome carries libusb's text. A device unplugged between listing and opening,
        // for example, gives LIBUSB_ERROR_NO_DEVICE, shown as code -4.
        showMessageBox(QMessageBox::Critical,
                       QString("Arcade Stick could not be opened. ") +
                           "Error message: " + QString::fromStdString(check.errorText),
                       "Error code: " + QString::number(check.error));
        return false;
    case DeviceCheck::Ready:
        break;
    }
    // Yes is the default button, so Enter agrees to the update.
    return showMessageBox(QMessageBox::Question, "Arcade Stick is ready.",
                          "Do you want to start the update process?",
                          QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes) == QMessageBox::Yes;
}
