// The log object is one per process and its binding is permanent, so the
// suite's functions run in order: the unbound state first, then everything
// against the one box bound in initialize(). Built twice: once bound with a
// mutex, once (LOG_WITHOUT_MUTEX) bound with none.
#include "outpututility.h"

#include <QMutex>
#include <QTextBlock>
#include <QTextEdit>
#include <QThread>
#include <QtTest>

namespace {

// A document has at least one block, so a cleared box yields one empty string and not an empty
// list.
QStringList paragraphs(const QTextEdit& box) {
    QStringList result;
    for (QTextBlock block = box.document()->begin(); block.isValid(); block = block.next())
        result << block.text();
    return result;
}

// The signal is emitted in the caller's thread, which decides whether the line lands at once or
// waits for the event loop.
void emitLine(const QString& text) {
    emit OutputUtility::Instance()->writeToOutput(text);
}

} // namespace

class TestOutputUtility : public QObject {
    Q_OBJECT

private slots:
    void messageBeforeInitializeIsDropped();
    void secondInitializeIsIgnored();
    void guiThreadEmissionIsInTheBoxAtOnce();
    void otherThreadEmissionsArriveWithTheEventLoopInOrder();
    void appendHoldsTheBoundMutex();
    void paragraphs_data();
    void paragraphs();
    void lineAfterTheBoxIsGoneIsDropped();

private:
    // Deleted by the last function, to show what a line meets once it is gone.
    QTextEdit* box = new QTextEdit;
    QMutex mutex;
#ifdef LOG_WITHOUT_MUTEX
    // The mutex member still exists in this build, so the probe compiles unchanged and finds it
    // free.
    QMutex* const boundMutex = nullptr;
#else
    QMutex* const boundMutex = &mutex;
#endif
};

void TestOutputUtility::messageBeforeInitializeIsDropped() {
    emitLine("too early\n");
    QCoreApplication::processEvents();

    OutputUtility::Instance()->initialize(box, boundMutex);
    // Gives a line kept back from before the binding its chance to show up, so the empty box
    // proves it was dropped and not just delayed.
    QCoreApplication::processEvents();
    QCOMPARE(box->toPlainText(), QString());

    emitLine("bound\n");
    QCOMPARE(box->toPlainText(), QString("bound\n"));
}

void TestOutputUtility::secondInitializeIsIgnored() {
    box->clear();
    QTextEdit other;
    QMutex otherMutex;
    // Both arguments are locals: a binding that took them would leave the log pointing at
    // destroyed objects once this function returns.
    OutputUtility::Instance()->initialize(&other, &otherMutex);

    emitLine("still the first box\n");
    QCOMPARE(box->toPlainText(), QString("still the first box\n"));
    QCOMPARE(other.toPlainText(), QString());
}

void TestOutputUtility::guiThreadEmissionIsInTheBoxAtOnce() {
    box->clear();
    emitLine("at once\n");
    QCOMPARE(box->toPlainText(), QString("at once\n"));
}

void TestOutputUtility::otherThreadEmissionsArriveWithTheEventLoopInOrder() {
    box->clear();
    const int lines = 200;
    QScopedPointer<QThread> thread(QThread::create([] {
        for (int i = 0; i < lines; ++i)
            emitLine(QString::asprintf("line %d", i));
    }));
    thread->start();
    // wait() blocks this thread without running its event loop, so the worker's lines are still
    // pending and the box must be empty at the next check.
    QVERIFY(thread->wait(10000));
    QCOMPARE(box->toPlainText(), QString());

    // This check runs the event loop while it waits. The first line fills the empty block and each
    // later one adds a block, so 200 unterminated lines make 200 blocks.
    QTRY_COMPARE_WITH_TIMEOUT(box->document()->blockCount(), lines, 10000);
    QStringList expected;
    for (int i = 0; i < lines; ++i)
        expected << QString::asprintf("line %d", i);
    // The leading colons are needed because the member function paragraphs() hides the helper of
    // that name.
    QCOMPARE(::paragraphs(*box), expected);
}

void TestOutputUtility::appendHoldsTheBoundMutex() {
    box->clear();
    bool heldDuringAppend = false;
    auto probe = connect(box, &QTextEdit::textChanged, [&] {
        // The slot runs inside the append, on the same thread. A non-recursive mutex refuses
        // tryLock() even to the thread that holds it, so a refusal means it is held; a lock gained
        // here must be given back.
        heldDuringAppend = !mutex.tryLock();
        if (!heldDuringAppend)
            mutex.unlock();
    });
    emitLine("locked\n");
    // The probe refers to a local variable while the box lives on, so it must not outlast this
    // function.
    disconnect(probe);

    QCOMPARE(box->toPlainText(), QString("locked\n"));
    QCOMPARE(heldDuringAppend, boundMutex != nullptr);
    QVERIFY(mutex.tryLock());
    mutex.unlock();
}

void TestOutputUtility::paragraphs_data() {
    QTest::addColumn<QStringList>("messages");
    QTest::addColumn<QStringList>("expected");

    QTest::newRow("terminated") << QStringList{"error occurred\n"}
                                << QStringList{"error occurred", ""};
    QTest::newRow("unterminated") << QStringList{"Already version 1.2.3"}
                                  << QStringList{"Already version 1.2.3"};
    // Each message opens a new paragraph and its final line feed adds an empty one, so two
    // messages give four paragraphs.
    QTest::newRow("two terminated")
        << QStringList{"Detected Arcade Stick\n", "Checking for update...\n"}
        << QStringList{"Detected Arcade Stick", "", "Checking for update...", ""};
    QTest::newRow("unterminated then terminated")
        << QStringList{"Already version 1.2.3", "Successfully programmed\n"}
        << QStringList{"Already version 1.2.3", "Successfully programmed", ""};
    QTest::newRow("inner line feed") << QStringList{"one\ntwo\n"} << QStringList{"one", "two", ""};
}

void TestOutputUtility::paragraphs() {
    QFETCH(QStringList, messages);
    QFETCH(QStringList, expected);

    // The rows share one box, so text left from the previous row would add to the count.
    box->clear();
    for (const QString& message : messages)
        emitLine(message);
    QCOMPARE(::paragraphs(*box), expected);
}

// A run may still log while its window is being destroyed: the line must
// not reach the deleted box.
void TestOutputUtility::lineAfterTheBoxIsGoneIsDropped() {
    delete box;
    box = nullptr;
    emitLine("after the window\n");
    // Nothing is compared afterwards: the function passes by reaching its end, with queued
    // deliveries run too.
    QCoreApplication::processEvents();
}

QTEST_MAIN(TestOutputUtility)
#include "tst_outpututility.moc"
