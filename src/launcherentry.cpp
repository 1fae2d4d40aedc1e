/*
 * Turns a run's progress and urgency into D-Bus signals that carry only what has changed. The
 * three fields remember what was last passed to send(), and each public method compares with them,
 * updates them and then sends the difference. They change even when no bus is connected.
 */
#include "launcherentry.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QVariantMap>
#include <QtMath>

namespace {

const QString PROGRESS = "progress";
const QString PROGRESS_VISIBLE = "progress-visible";
const QString URGENT = "urgent";

} // namespace

LauncherEntry::LauncherEntry(QObject* parent) : QObject(parent) {}

void LauncherEntry::showProgress(double progress) {
    QVariantMap properties;
    if (!progressVisible)
        properties[PROGRESS_VISIBLE] = true;
    if (urgent)
        properties[URGENT] = false;
    // The step to 1.0 goes out however small it is: after 0.9995 it is only 0.0005, below the
    // resolution, and the bar would stop short.
    if (!progressVisible || qAbs(progress - sentProgress) >= PROGRESS_RESOLUTION ||
        (progress == 1.0 && sentProgress != 1.0)) {
        properties[PROGRESS] = progress;
        sentProgress = progress;
    }
    progressVisible = true;
    urgent = false;
    if (!properties.isEmpty())
        send(properties);
}

void LauncherEntry::hideProgress(bool urgentRequest) {
    QVariantMap properties{{PROGRESS_VISIBLE, false}};
    if (urgentRequest != urgent)
        properties[URGENT] = urgentRequest;
    progressVisible = false;
    urgent = urgentRequest;
    // Outside the range 0 to 1, so no real progress equals it.
    sentProgress = -1.0;
    send(properties);
}

void LauncherEntry::clearUrgent() {
    if (!urgent)
        return;
    urgent = false;
    send({{URGENT, false}});
}

void LauncherEntry::send(const QVariantMap& properties) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return;
    QDBusMessage update =
        QDBusMessage::createSignal(QString::fromLatin1(OBJECT_PATH), QString::fromLatin1(INTERFACE),
                                   QString::fromLatin1(SIGNAL_NAME));
    update << QString::fromLatin1(APP_URI) << properties;
    bus.send(update);
}
