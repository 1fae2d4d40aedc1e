// The virtual stick checked by peers nobody here wrote: Debian's dfu-util and
// lsusb, run through the virtual-stick launcher.
#include "bootloader.h"

#include <QtTest>

#include <random>

namespace {

// Bounds one whole run of the launcher and its command, in milliseconds, so that a hung tool fails
// its test instead of blocking the suite.
constexpr int kRunBoundMs = 60000;
// 200 KiB is 204800 bytes, the length also written out in the round trip's upload command, so the
// two must change together. It is more than one 128 KiB sector and less than two, which leaves an
// erased tail in the second.
constexpr int kImageSize = 200 * 1024;
constexpr uint32_t kSectorSize = 128 * 1024;

// An exitCode of -1 means that there was no normal exit: the program did not start, ran out of
// time or crashed.
struct Run {
    int exitCode = -1;
    QString output;
};

// Runs the launcher to its end and collects its output and errors in one text, which the tests
// print when they fail. A directory, if given, is where relative file names in the arguments
// resolve.
Run launch(const QStringList& arguments, const QString& directory = QString()) {
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    if (!directory.isEmpty())
        process.setWorkingDirectory(directory);
    process.start(VIRTUAL_STICK_PROGRAM, arguments);
    if (!process.waitForFinished(kRunBoundMs)) {
        process.kill();
        process.waitForFinished();
        return {};
    }
    Run run;
    // QProcess's exit code means something after a normal exit only, so a crash is mapped to -1.
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.output = QString::fromLocal8Bit(process.readAll());
    return run;
}

// The fixed seed gives the same bytes on every call, so a failure can be repeated.
QByteArray randomImage() {
    std::mt19937 random(0x0413);
    QByteArray image(kImageSize, '\0');
    for (char& byte : image)
        byte = char(random());
    return image;
}

// A file that cannot be opened reads as empty, which then fails the callers' comparisons with data
// that is not empty.
QByteArray readAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The file is closed, and so flushed, when this returns; the launched tools can read it right
// after.
bool writeAll(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// What a newly made boot loader holds in flash, as the base to which the round trip applies its
// expected changes.
QByteArray defaultFlash() {
    std::vector<uint8_t> flash =
        vstick::Bootloader().readFlash(vstick::kFlashBase, vstick::kFlashSize);
    return QByteArray(reinterpret_cast<const char*>(flash.data()), int(flash.size()));
}

} // namespace

class TestVirtualStickPeer : public QObject {
    Q_OBJECT

private slots:
    void lsusbShowsTheStick();
    void dfuUtilListsItsLayout();
    void dfuUtilRoundTrip();
    void dfuUtilWaitsForRealisticFlash();
    void dfuUtilSeesAnEraseError();
    void launcherExitStatus_data();
    void launcherExitStatus();
};

void TestVirtualStickPeer::lsusbShowsTheStick() {
    Run run = launch({"--", "lsusb", "-v", "-d", "0413:5030"});
    QCOMPARE(run.exitCode, 0);
    // The strings keep lsusb's own column spacing. It prints the class in decimal, so 254 is the
    // 0xFE of DFU.
    for (const char* line :
         {"idVendor           0x0413", "idProduct          0x5030",
          "iProduct                2 Arcade Stick Boot Loader", "bInterfaceClass       254",
          "wTransferSize                    1024", vstick::kFlashLayout})
        QVERIFY2(run.output.contains(line), qPrintable(run.output));
}

void TestVirtualStickPeer::dfuUtilListsItsLayout() {
    Run run = launch({"--", "dfu-util", "-l"});
    QCOMPARE(run.exitCode, 0);
    QVERIFY2(run.output.contains("Found DFU: [0413:5030]"), qPrintable(run.output));
    QVERIFY2(run.output.contains(QString("alt=0, name=\"%1\"").arg(vstick::kFlashLayout)),
             qPrintable(run.output));
    QVERIFY2(run.output.contains("serial=\"VS-0001\""), qPrintable(run.output));
}

// A DfuSe download and an upload back; only the sectors the image covers change.
void TestVirtualStickPeer::dfuUtilRoundTrip() {
    QTemporaryDir dir;
    const QByteArray image = randomImage();
    QVERIFY(writeAll(dir.filePath("image.bin"), image));
    // Both transfers run under one launcher, so the upload reads the stick that the download
    // wrote. The && makes a failed download the status of the whole command.
    Run run = launch({"--flash-dump", "dump.bin", "--trace", "trace.jsonl", "--", "sh", "-c",
                      "dfu-util -a 0 -s 0x08020000 -D image.bin && "
                      "dfu-util -a 0 -s 0x08020000:204800 -U up.bin"},
                     dir.path());
    QVERIFY2(run.exitCode == 0, qPrintable(run.output));
    QVERIFY(readAll(dir.filePath("up.bin")) == image);

    QByteArray expected = defaultFlash();
    const int app = int(vstick::kApplicationAddress - vstick::kFlashBase);
    // The image touches two sectors, so 262144 bytes become 0xFF. The image then covers the first
    // 204800 of them and the last 57344 stay erased. Both replacements put in as many bytes as
    // they take out, so the size of the flash holds.
    expected.replace(app, 2 * kSectorSize, QByteArray(2 * kSectorSize, char(0xFF)));
    expected.replace(app, image.size(), image);
    QVERIFY(readAll(dir.filePath("dump.bin")) == expected);

    const QList<QByteArray> lines = readAll(dir.filePath("trace.jsonl")).trimmed().split('\n');
    // At 1024 bytes a transfer the image takes 200 blocks down and 200 up; the status requests
    // between them bring the count above 400.
    QVERIFY(lines.size() > 400);
    for (const QByteArray& line : lines) {
        const QJsonObject entry = QJsonDocument::fromJson(line).object();
        QVERIFY2(entry.contains("bRequest") && entry.contains("result"), line.constData());
    }
}

// Erases take their time; dfu-util follows the poll time-outs and succeeds.
void TestVirtualStickPeer::dfuUtilWaitsForRealisticFlash() {
    QTemporaryDir dir;
    QVERIFY(writeAll(dir.filePath("small.bin"), randomImage().left(3000)));
    Run run = launch({"--profile", "realistic", "--trace", "trace.jsonl", "--", "dfu-util", "-a",
                      "0", "-s", "0x08020000", "-D", "small.bin"},
                     dir.path());
    QVERIFY2(run.exitCode == 0, qPrintable(run.output));
    bool sawBusy = false;
    for (const QByteArray& line : readAll(dir.filePath("trace.jsonl")).split('\n')) {
        const QJsonObject entry = QJsonDocument::fromJson(line).object();
        // The reply is traced as hex, two characters a byte. Skipping the status byte, the next
        // six characters are the poll time-out, so "640000" would be 100 ms. The empty piece after
        // the last newline parses to an empty object and does not match.
        sawBusy |= entry["bRequest"].toInt() == vstick::kDfuGetStatus &&
                   entry["state"].toInt() == vstick::kDfuDnBusy &&
                   entry["data"].toString().mid(2, 6) != "000000";
    }
    QVERIFY(sawBusy);
}

// The faulty address is 0x20000 above the start of the image, which is its second sector. A 200
// KiB image reaches it, so the download has to erase it.
void TestVirtualStickPeer::dfuUtilSeesAnEraseError() {
    QTemporaryDir dir;
    QVERIFY(writeAll(dir.filePath("image.bin"), randomImage()));
    Run run = launch({"--fault", "erase-error=0x08040000", "--", "dfu-util", "-a", "0", "-s",
                      "0x08020000", "-D", "image.bin"},
                     dir.path());
    // Greater than zero rather than unequal to zero, because -1 would mean that the launcher
    // crashed or ran out of time.
    QVERIFY2(run.exitCode > 0, qPrintable(run.output));
    QVERIFY2(run.output.contains("ERASE_PAGE not correctly executed"), qPrintable(run.output));
}

// The command's own status passes through unchanged, here 3. Arguments that the launcher refuses
// give 2, and a command that cannot be found gives 127, as in a shell.
void TestVirtualStickPeer::launcherExitStatus_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::newRow("command's status") << QStringList{"--", "sh", "-c", "exit 3"} << 3;
    QTest::newRow("unknown fault") << QStringList{"--fault", "melt", "--", "true"} << 2;
    QTest::newRow("no command") << QStringList{"--profile", "instant"} << 2;
    QTest::newRow("command not found") << QStringList{"--", "/nonexistent/program"} << 127;
}

void TestVirtualStickPeer::launcherExitStatus() {
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QCOMPARE(launch(arguments).exitCode, exitCode);
}

QTEST_APPLESS_MAIN(TestVirtualStickPeer)
#include "tst_virtualstick_peer.moc"
