// Runs the built program and has its close button clicked (by the preloaded
// closeclick library): the program has to end normally with exit code 0. On
// the way it must have named its desktop entry (which Wayland compositors
// match windows by) and enabled high-DPI scaling.
#include <QProcess>
#include <QtTest>

class TestCloseProgram : public QObject {
    Q_OBJECT

private slots:
    void closeButtonEndsTheProgramWithZero();
};

void TestCloseProgram::closeButtonEndsTheProgramWithZero() {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    const QString preload = environment.value("LD_PRELOAD");
    environment.insert("LD_PRELOAD", preload.isEmpty() ? QString(CLOSE_CLICK_LIBRARY)
                                                       : preload + ":" + CLOSE_CLICK_LIBRARY);
    environment.insert("QT_QPA_PLATFORM", "offscreen");

    QProcess program;
    program.setProcessEnvironment(environment);
    program.start(STICK_TOOL_PROGRAM, QStringList());
    QVERIFY2(program.waitForStarted(10000), qPrintable(program.errorString()));
    if (!program.waitForFinished(60000)) {
        program.kill();
        program.waitForFinished(10000);
        QFAIL("the program did not end after its close button was clicked");
    }

    const QByteArray errors = program.readAllStandardError();
    QVERIFY2(errors.contains("closeclick: clicking pb_close"), errors.constData());
    QVERIFY2(errors.contains("closeclick: desktop file name io.github.arcadestick.UpdateTool, "
                             "high-DPI scaling 1, pixmaps 1"),
             errors.constData());
    QVERIFY2(program.exitStatus() == QProcess::NormalExit, errors.constData());
    QCOMPARE(program.exitCode(), 0);
}

QTEST_GUILESS_MAIN(TestCloseProgram)
#include "tst_closeprogram.moc"
