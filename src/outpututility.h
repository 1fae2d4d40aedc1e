#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

class QMutex;
class QTextEdit;

// The one channel through which text reaches the log box. Any thread emits
// writeToOutput; the object lives on the GUI thread, so the append runs there,
// in emission order.
class OutputUtility : public QObject {
    Q_OBJECT

public:
    static OutputUtility* Instance();

    // Binds the log to its text box and mutex; only the first call counts.
    void initialize(QTextEdit* textEdit, QMutex* mutex);

signals:
    void writeToOutput(QString message);

private slots:
    void writeSlot(QString message);

private:
    explicit OutputUtility(QObject* parent);
    ~OutputUtility() override = default;

    bool initialized;
    // Null once the box is gone with its window: a line that arrives after
    // that is dropped, not written into freed memory.
    QPointer<QTextEdit> textEdit;
    QMutex* mutex;
};
