/*
 * Turns the outcome of an ended run into one Notify call on the session bus, or into nothing when
 * the window is active, the summary is empty or the bus is not connected.
 */
#include "runnotifier.h"

#include "runoutcome.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QStringList>
#include <QVariantMap>
#include <QWidget>

RunNotifier::RunNotifier(QWidget* window, QObject* parent) : QObject(parent), window(window) {}

// Sent without waiting for the reply: a notification server that hangs must
// not hold up the window.
void RunNotifier::runEnded(const RunOutcome& outcome) {
    if (window->isActiveWindow() || outcome.summary().isEmpty())
        return;
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return;
    const bool failed = outcome.kind() == RunOutcome::Failed;
    const QVariantMap hints{
        {"desktop-entry", QString::fromLatin1(DESKTOP_ENTRY)},
        {"urgency", QVariant::fromValue<uchar>(failed ? URGENCY_CRITICAL : URGENCY_NORMAL)}};
    QDBusMessage notify = QDBusMessage::createMethodCall(
        QString::fromLatin1(SERVICE), QString::fromLatin1(OBJECT_PATH),
        QString::fromLatin1(INTERFACE), QString::fromLatin1(METHOD));
    // Order and types must match Notify's signature; 0u replaces no earlier notification.
    notify << QString::fromLatin1(APP_NAME) << 0u << QString::fromLatin1(ICON_NAME)
           << outcome.summary() << outcome.advice() << QStringList() << hints << SERVER_TIMEOUT;
    bus.send(notify);
}
