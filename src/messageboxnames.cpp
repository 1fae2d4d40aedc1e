/*
 * Finds a message box's icon label by its object name and sets an accessible name chosen from the
 * box's icon.
 */
#include "messageboxnames.h"

#include <QLabel>
#include <QMessageBox>

namespace MessageBoxNames {

namespace {

// The object name QMessageBox gives the label that shows its icon.
const char ICON_LABEL[] = "qt_msgboxex_icon_label";

QString kindName(QMessageBox::Icon icon) {
    switch (icon) {
    case QMessageBox::Information:
        return "Information";
    case QMessageBox::Warning:
        return "Warning";
    case QMessageBox::Critical:
        return "Error";
    case QMessageBox::Question:
        return "Question";
    case QMessageBox::NoIcon:
        break;
    }
    return QString();
}

} // namespace

void nameIcon(QMessageBox& box) {
    // The icon is read once, so it must be set before this call; without a matching label nothing
    // changes.
    if (auto* label = box.findChild<QLabel*>(ICON_LABEL))
        label->setAccessibleName(kindName(box.icon()));
}

} // namespace MessageBoxNames
