#include "outpututility.h"

#include <QMutex>
#include <QTextEdit>

OutputUtility* OutputUtility::Instance() {
    // A function-local static: constructed once, safely against concurrent
    // first calls; the first call must come from the GUI thread.
    static OutputUtility instance(nullptr);
    return &instance;
}

OutputUtility::OutputUtility(QObject* parent)
    : QObject(parent), initialized(false), textEdit(nullptr), mutex(nullptr) {
    connect(this, SIGNAL(writeToOutput(QString)), this, SLOT(writeSlot(QString)),
            Qt::AutoConnection);
}

void OutputUtility::initialize(QTextEdit* textEdit, QMutex* mutex) {
    if (initialized)
        return;
    this->textEdit = textEdit;
    this->mutex = mutex;
    initialized = true;
}

void OutputUtility::writeSlot(QString message) {
    if (!initialized || textEdit.isNull())
        return;
    QMutexLocker locker(mutex); // a null mutex makes this a no-op
    textEdit->append(message);
}
