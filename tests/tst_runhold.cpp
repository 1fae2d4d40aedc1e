// Whether a close of the window waits for an update run: each row brings a
// hold to one of its states by a sequence of events and checks the answer to
// every event on the way. The events are the window's close and the worker's
// two reports: an attempt that found no device, and a device that opened.
#include "runhold.h"

#include <QtTest>

namespace {

const QString CLOSE = "close";
const QString MISSING = "missing";
const QString TAKE = "take";

// The answer to one event: for a close, whether it goes through now; for the
// worker's reports, whether the run goes on (waits again, or keeps the device).
bool answer(RunHold& hold, const QString& event) {
    if (event == CLOSE)
        return hold.releaseForClose();
    if (event == MISSING)
        return hold.deviceMissing();
    if (event == TAKE)
        return hold.takeDevice();
    qFatal("unknown event %s", qPrintable(event));
    return false;
}

} // namespace

class TestRunHold : public QObject {
    Q_OBJECT

private slots:
    void answers_data();
    void answers();
};

void TestRunHold::answers_data() {
    QTest::addColumn<QStringList>("events");
    QTest::addColumn<QString>("answers");

    // In the first attempt nothing is known yet: a close waits for it.
    QTest::newRow("first attempt: a close waits") << QStringList{CLOSE} << "no";
    QTest::newRow("first attempt: no device, the run waits on") << QStringList{MISSING} << "yes";
    QTest::newRow("first attempt: the device is taken") << QStringList{TAKE} << "yes";

    // A close in the first attempt: an attempt without a device ends the run,
    // so that the held close is made; a device found is programmed first.
    QTest::newRow("close waiting: no device ends the run")
        << QStringList{CLOSE, MISSING} << "no no";
    QTest::newRow("close waiting: a second close waits too")
        << QStringList{CLOSE, CLOSE} << "no no";
    QTest::newRow("close waiting: the device is taken, a close still waits")
        << QStringList{CLOSE, TAKE, CLOSE} << "no yes no";

    // Waiting for a device that is not there: a close goes through at once.
    QTest::newRow("device missing: a close goes through")
        << QStringList{MISSING, CLOSE} << "yes yes";
    QTest::newRow("device missing: no device again") << QStringList{MISSING, MISSING} << "yes yes";
    QTest::newRow("device missing: the device is taken, a close waits")
        << QStringList{MISSING, TAKE, CLOSE} << "yes yes no";

    // A close let through gives the device up: one that opens afterwards is
    // left alone, and the close stays made.
    QTest::newRow("released: a device that opens is left alone, the close stays")
        << QStringList{MISSING, CLOSE, TAKE, CLOSE} << "yes yes no yes";
    QTest::newRow("released: no device again")
        << QStringList{MISSING, CLOSE, MISSING, CLOSE} << "yes yes yes yes";

    // Once the device is taken every close waits for the run's end.
    QTest::newRow("taken: a close waits") << QStringList{TAKE, CLOSE} << "yes no";
    QTest::newRow("taken: a second close waits too")
        << QStringList{TAKE, CLOSE, CLOSE} << "yes no no";
    QTest::newRow("taken: a later report of no device frees nothing")
        << QStringList{TAKE, MISSING, CLOSE} << "yes yes no";
}

void TestRunHold::answers() {
    QFETCH(QStringList, events);
    QFETCH(QString, answers);

    RunHold hold;
    QStringList got;
    for (const QString& event : events)
        got << (answer(hold, event) ? "yes" : "no");
    QCOMPARE(got.join(' '), answers);
}

QTEST_GUILESS_MAIN(TestRunHold)
#include "tst_runhold.moc"
