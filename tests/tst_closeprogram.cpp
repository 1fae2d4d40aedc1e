// Runs the built program and has its close button clicked (by the preloaded
// closeclick library): the program has to end normally with exit code 0. On
// the way it must have named its desktop entry (which Wayland compositors
// match windows by) and enabled high-DPI scaling. The no-display guard lets a
// platform named on the command line through, as one named in the environment.
#include <QProcess>
#include <QtTest>

class TestCloseProgram : public QObject {
    Q_OBJECT

private slots:
    void closeButtonEndsTheProgramWithZero_data();
    void closeButtonEndsTheProgramWithZero();
};

// The platform chosen in the environment or on Qt's command line, with no
// display at all in the environment.
void TestCloseProgram::closeButtonEndsTheProgramWithZero_data() {
    QTest::addColumn<QString>("platformVariable");
    QTest::addColumn<QStringList>("arguments");
    QTest::newRow("QT_QPA_PLATFORM=offscreen") << "offscreen" << QStringList();
    QTest::newRow("-platform offscreen") << "" << QStringList{"-platform", "offscreen"};
    QTest::newRow("--platform offscreen") << "" << QStringList{"--platform", "offscreen"};
}

void TestCloseProgram::closeButtonEndsTheProgramWithZero() {
    QFETCH(QString, platformVariable);
    QFETCH(QStringList, arguments);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    const QString preload = environment.value("LD_PRELOAD");
    environment.insert("LD_PRELOAD", preload.isEmpty() ? QString(CLOSE_CLICK_LIBRARY)
                                                       : preload + ":" + CLOSE_CLICK_LIBRARY);
    for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"})
        environment.remove(name);
    if (!platformVariable.isEmpty())
        environment.insert("QT_QPA_PLATFORM", platformVariable);

    QProcess program;
    program.setProcessEnvironment(environment);
    program.start(STICK_TOOL_PROGRAM, arguments);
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
