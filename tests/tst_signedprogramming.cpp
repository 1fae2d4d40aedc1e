// Update runs of a build with the test signing key compiled in: the worker
// against the virtual stick through the real libusb, with a scripted update
// server on port 80 of a private loopback. A package is programmed only with
// a valid signature by that key naming its version; any other answer is
// rejected as a CRC mismatch is, with the application flash left alone.
#include "fixtures/packages.h"
#include "fixtures/scriptedserver.h"
#include "fixtures/signing.h"
#include "outpututility.h"
#include "programfirmwareworker.h"
#include "virtualstick.h"

#include <QtTest>
#include <libusb.h>
#include <memory>

using namespace testpackages;
using namespace testsigning;

namespace {

const QByteArray COMMENT = "version=1.1.0 hw=2";
const QString PROGRAMMED = "Successfully programmed\n";
// A rejection prints the version from the package header as a decimal number: 65792 is 0x010100
// for 1.1.0, and 66051 is 0x010203 for 1.2.3.
const QString REJECTED_1_1_0 = "Error occured: 65792\n";
const QString REJECTED_1_2_3 = "Error occured: 66051\n";
const QString TOO_LARGE = "Net error: -2\n";
const int LARGEST_IMAGE = 393204;
// Counts of incrementProgress signals in a run: 29 when the image is programmed, 23 in the other
// rows, the oversized one included.
const int RUN_STEPS = 29;
const int REJECTED_STEPS = 23;

QByteArray bytesOf(const std::vector<uint8_t>& bytes) {
    return QByteArray(reinterpret_cast<const char*>(bytes.data()), int(bytes.size()));
}

} // namespace

class TestSignedProgramming : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void run_data();
    void run();

private:
    // One stick serves all rows, so run() has to bring its flash and trace to a known state each
    // time.
    std::unique_ptr<vstick::VirtualStick> stick;
};

void TestSignedProgramming::initTestCase() {
    // The stick exists before libusb starts, and cleanupTestCase ends libusb before it releases
    // the stick, so the library's session lies within the stick's lifetime.
    stick = std::make_unique<vstick::VirtualStick>(vstick::Options{}, false);
    QCOMPARE(libusb_init(nullptr), 0);
}

void TestSignedProgramming::cleanupTestCase() {
    libusb_exit(nullptr);
    stick.reset();
}

void TestSignedProgramming::run_data() {
    QTest::addColumn<QByteArray>("image");
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<QString>("lastLine");

    const QByteArray image = randomBytes(1025, 19);
    const QByteArray package = packageOf(image);
    // The signature covers the whole package, header included, and not just the image. The payload
    // is the package with the signature text directly behind it.
    const QByteArray signature = sign(package, COMMENT);
    QByteArray changedImage = image;
    changedImage[700] = char(changedImage[700] ^ 1);
    // The image as 1.2.3, whose three parts all differ, so that their order
    // shows.
    const QByteArray relabelledPackage = packageOf(image, VERSION_1_2_3);

    QTest::newRow("signed") << image << package + signature << PROGRAMMED;
    QTest::newRow("signed, legacy form")
        << image << package + sign(package, COMMENT, "test", true) << PROGRAMMED;
    QTest::newRow("no signature") << image << package << REJECTED_1_1_0;
    QTest::newRow("another key") << image << package + sign(package, COMMENT, "other")
                                 << REJECTED_1_1_0;
    // packageOf makes a CRC that fits the changed image, so the old signature is the only thing
    // left that does not match.
    QTest::newRow("image changed, CRC fixed up")
        << image << packageOf(changedImage) + signature << REJECTED_1_1_0;
    QTest::newRow("signed for 1.2.3")
        << image << relabelledPackage + sign(relabelledPackage, "version=1.2.3 hw=2") << PROGRAMMED;
    QTest::newRow("signed naming 2.1.3 for 1.2.3")
        << image << relabelledPackage + sign(relabelledPackage, "version=2.1.3 hw=2")
        << REJECTED_1_2_3;
    // The signature was made over the 1.1.0 package, so the new header breaks it. The error shows
    // the number of the header that was served.
    QTest::newRow("header relabelled") << image << relabelledPackage + signature << REJECTED_1_2_3;
    // This signature does fit the package; the run is rejected only because the trusted comment
    // names 1.1.0 and the header says 1.2.3.
    QTest::newRow("signed for another version")
        << image << relabelledPackage + sign(relabelledPackage, COMMENT) << REJECTED_1_2_3;
    QTest::newRow("trusted comment changed")
        << image << package + QByteArray(signature).replace("hw=2", "hw=3") << REJECTED_1_1_0;
    QTest::newRow("signature cut short")
        << image << package + signature.chopped(30) << REJECTED_1_1_0;
    QTest::newRow("garbage after the signature")
        << image << package + signature + "garbage" << REJECTED_1_1_0;
    // The receive buffer has no room for a signature after the largest image.
    const QByteArray largest = randomBytes(LARGEST_IMAGE, 20);
    QTest::newRow("largest image and its signature")
        << largest << packageOf(largest) + sign(packageOf(largest), COMMENT) << TOO_LARGE;
}

void TestSignedProgramming::run() {
    QFETCH(QByteArray, image);
    QFETCH(QByteArray, payload);
    QFETCH(QString, lastLine);

    // The row before leaves the stick plugged in. The flash is filled while it is out, so the run
    // meets a device that has just arrived.
    if (stick->plugged())
        stick->unplug();
    // A fill of the image's size, so that a run that leaves the application alone can be told from
    // one that wrote part of it.
    const std::vector<uint8_t> before(size_t(image.size()), 0xA5);
    stick->writeFlash(vstick::kApplicationAddress, before);
    stick->clearTrace();
    stick->plug();
    ScriptedServer server(ScriptedServer::payloadReply(payload));
    QVERIFY(server.listening());

    ProgramFirmwareWorker worker(vstick::kVendorId, vstick::kProductId, 1, nullptr);
    QSignalSpy progress(&worker, &ProgramFirmwareWorker::incrementProgress);
    QStringList lines;
    // The handler writes to a local list, while the output instance is shared by all rows; it must
    // be disconnected before the list goes away.
    const QMetaObject::Connection logged =
        connect(OutputUtility::Instance(), &OutputUtility::writeToOutput,
                [&lines](const QString& line) { lines << line; });
    // The worker runs on the test's own thread and returns 0 for rejected packages too, so the
    // result has to be read from the log, the step count and the flash.
    QCOMPARE(worker.executeMain(), 0);
    disconnect(logged);

    const bool programmed = lastLine == PROGRAMMED;
    // With nothing logged, value(-1) gives an empty string, and the comparison fails without an
    // access outside the list.
    QCOMPARE(lines.value(lines.size() - 1), lastLine);
    QCOMPARE(progress.count(), programmed ? RUN_STEPS : REJECTED_STEPS);
    const QByteArray flash =
        bytesOf(stick->readFlash(vstick::kApplicationAddress, size_t(image.size())));
    QCOMPARE(flash, programmed ? image : bytesOf(before));
    // Holds for rejected runs as well as for programmed ones.
    QVERIFY(stick->manifested());
}

QTEST_GUILESS_MAIN(TestSignedProgramming)
#include "tst_signedprogramming.moc"
