// What the window tells the desktop of a run, from the run's signals alone:
// its outcome and advice from the log lines, its stage and its progress.
#include "runoutcome.h"
#include "runtracker.h"

#include <QtTest>

namespace {

// Shared by the outcome rows and the fed run, so that both use the same text, line end included.
const QString DETECTED = "Detected Arcade Stick\n";
const QString CHECKING = "Checking for update...\n";

// Feeds a whole programming run the way the worker emits it: the steps
// before the write, the write's blocks, the last steps; the stage after each
// signal, and the progress, are collected.
struct FedRun {
    // Holds changes of stage only: a stage seen again without a break is not repeated, but one
    // left and entered again would show twice.
    QList<RunTracker::Stage> stages;
    // One entry for each note(), repeats included, so that an index tells which signal it belongs
    // to.
    QList<double> progress;
};

// Makes 29 addStep calls in all, whatever the number of blocks. progressRisesToOneThroughTheWrite
// counts the notes made here, so a step or note added before the write must be added to its sum
// too.
FedRun feedProgrammingRun(int blocks) {
    RunTracker tracker;
    FedRun fed;
    auto note = [&] {
        // The empty check comes first because last() must not be called on an empty list.
        if (fed.stages.isEmpty() || fed.stages.last() != tracker.stage())
            fed.stages << tracker.stage();
        fed.progress << tracker.progress();
    };
    auto steps = [&](int count) {
        for (int i = 0; i < count; ++i) {
            tracker.addStep();
            note();
        }
    };
    tracker.start();
    note();
    steps(8);
    tracker.addLine(DETECTED);
    note();
    steps(8);
    // Not noted by itself: a stage that this line brings is first seen at the next step's note.
    // The same holds for the download and programming lines.
    tracker.addLine(CHECKING);
    steps(4);
    tracker.addLine("Downloaded new version 1.1.0\n");
    steps(2);
    tracker.addLine("Programming...\n");
    steps(2);
    // Blocks count from 1, so the last call reports blocks of blocks, a complete write.
    for (int block = 1; block <= blocks; ++block) {
        tracker.addFlashed(block, blocks);
        note();
    }
    steps(1);
    tracker.addLine("Successfully programmed\n");
    steps(4);
    tracker.finish();
    note();
    return fed;
}

} // namespace

class TestRunTracker : public QObject {
    Q_OBJECT

private slots:
    void outcome_data();
    void outcome();
    void programmingRunGoesThroughEveryStage();
    void progressRisesToOneThroughTheWrite();
};

void TestRunTracker::outcome_data() {
    QTest::addColumn<QStringList>("lines");
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("summary");
    QTest::addColumn<QString>("advice");

    QTest::newRow("programmed") << QStringList{DETECTED, CHECKING, "Downloaded new version 1.1.0\n",
                                               "Programming...\n", "Successfully programmed\n"}
                                << int(RunOutcome::Updated) << "Arcade Stick updated to 1.1.0"
                                << QString();
    // This line comes without a line end, and the version is still found in it.
    QTest::newRow("up to date") << QStringList{DETECTED, CHECKING, "Already version 1.0.0"}
                                << int(RunOutcome::UpToDate) << "Arcade Stick is up to date (1.0.0)"
                                << QString();
    QTest::newRow("server down")
        << QStringList{DETECTED, CHECKING, "Net error: -1\n"} << int(RunOutcome::Failed)
        << "Net error: -1"
        << "Check your internet connection, then run the update again later.";
    QTest::newRow("claim failed")
        << QStringList{"error occurred\n"} << int(RunOutcome::Failed) << "error occurred"
        << "Close the other program that uses the stick, then click \"Search for device\" again.";
    // The code -10 has advice of its own, unlike the number in the next row, which gets the
    // general one.
    QTest::newRow("a code of its own before the catch-all")
        << QStringList{DETECTED, "Error occured: -10\n"} << int(RunOutcome::Failed)
        << "Error occured: -10"
        << "Plug the stick in (with HOME + OPTION if it was unplugged) and run the update again.";
    // 65792 is 0x010100, one byte for each part of version 1.1.0: 65536 + 256 + 0.
    QTest::newRow("rejected package: its version as a number")
        << QStringList{DETECTED, CHECKING, "Error occured: 65792\n"} << int(RunOutcome::Failed)
        << "Error occured: 65792"
        << "Run the update again.";
    // The summary still shows the line, but the advice stays empty: -10 followed by more text must
    // not count as -10.
    QTest::newRow("a number that only starts like one")
        << QStringList{"Error occured: -10x\n"} << int(RunOutcome::Failed) << "Error occured: -10x"
        << QString();
    QTest::newRow("nothing logged")
        << QStringList() << int(RunOutcome::Failed) << QString() << QString();
}

void TestRunTracker::outcome() {
    QFETCH(QStringList, lines);
    QFETCH(int, kind);
    QFETCH(QString, summary);
    QFETCH(QString, advice);

    // The expected summaries have no line end although most of the lines fed in do.
    const RunOutcome outcome = RunOutcome::ofLog(lines);
    QCOMPARE(int(outcome.kind()), kind);
    QCOMPARE(outcome.summary(), summary);
    QCOMPARE(outcome.advice(), advice);
}

void TestRunTracker::programmingRunGoesThroughEveryStage() {
    using Stage = RunTracker::Stage;
    QCOMPARE(RunTracker().stage(), Stage::Idle);
    // Idle is missing because start() comes before the first note. The parentheses keep the macro
    // from splitting the list at its commas.
    QCOMPARE(feedProgrammingRun(10).stages,
             (QList<Stage>{Stage::Searching, Stage::Checking, Stage::Downloading, Stage::Writing,
                           Stage::Done}));
}

// The write is one step of the window's bar, but most of the progress.
void TestRunTracker::progressRisesToOneThroughTheWrite() {
    const int blocks = 100;
    const QList<double> progress = feedProgrammingRun(blocks).progress;
    // Equal neighbours pass, as not each signal has to move the progress; a failure prints the
    // index of the entry that fell.
    for (int i = 1; i < progress.size(); ++i)
        QVERIFY2(progress[i] >= progress[i - 1], qPrintable(QString::number(i)));
    QCOMPARE(progress.last(), 1.0);
    // The notes before the first block: start, 8 steps, the detected line, then 8, 4, 2 and 2
    // steps, 26 in all. With 100 blocks, progress[25] is the last value before the write and
    // progress[125] the one after its last block.
    const int writeStart = 1 + 8 + 1 + 8 + 4 + 2 + 2;
    const double beforeWrite = progress[writeStart - 1];
    const double afterWrite = progress[writeStart + blocks - 1];
    QVERIFY2(afterWrite - beforeWrite >= RunTracker::WRITE_SHARE,
             qPrintable(QString("%1 to %2").arg(beforeWrite).arg(afterWrite)));
}

QTEST_MAIN(TestRunTracker)
#include "tst_runtracker.moc"
