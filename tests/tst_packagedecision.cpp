// The update check's verdict on the server's answer: network failure, no
// update, a package to program, or a rejected package. Each answer is handed
// over in a heap block of exactly its size, so that a read past the received
// bytes shows under AddressSanitizer.
#include "fixtures/packages.h"
#include "fixtures/signing.h"
#include "updatepackage.h"

#include <QtTest>
#include <vector>

using namespace testpackages;

namespace {

QByteArray withImage(const QByteArray& image, const QByteArray& after = {}) {
    return package(quint32(image.size()), VERSION_1_2_3, packageCrc(image), image + after);
}

// A row for an answer that arrived whole.
void addAnswer(const char* name, const QByteArray& answer, int outcome, int value,
               int imageLength = 0) {
    QTest::newRow(name) << answer << int(answer.size()) << outcome << value << imageLength;
}

} // namespace

class TestPackageDecision : public QObject {
    Q_OBJECT

private slots:
    void decide_data();
    void decide();
};

void TestPackageDecision::decide_data() {
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("outcome");
    QTest::addColumn<int>("value");
    QTest::addColumn<int>("imageLength");

    const int net = PackageDecision::NetError;
    const int current = PackageDecision::AlreadyCurrent;
    const int program = PackageDecision::Program;
    const int rejected = PackageDecision::Rejected;
    const int v123 = 0x010203;
    const QByteArray digits("123456789");

    QTest::newRow("no reply") << QByteArray() << -1 << net << -1 << 0;
    QTest::newRow("bad framing") << QByteArray() << -2 << net << -2 << 0;
    QTest::newRow("empty payload") << QByteArray() << 0 << net << 0 << 0;

    addAnswer("no update", package(0, VERSION_1_2_3, 0xFFFFFFFF), current, v123);
    addAnswer("no update: its CRC and version byte 7 are not looked at",
              package(0, QByteArray("\x03\x02\x01\x7F", 4), 0x12345678), current, v123);
    addAnswer("12 bytes that declare an image", package(5, VERSION_1_2_3, 0xFFFFFFFF), rejected,
              66051);
    addAnswer("empty image after a longer reply", package(0, VERSION_1_2_3, 0xFFFFFFFF, "x"),
              program, v123);
    addAnswer("empty image with a wrong CRC", package(0, VERSION_1_2_3, 0, "x"), rejected, 66051);
    addAnswer("image, exactly", withImage(digits), program, v123, 9);
    addAnswer("image and bytes after it", withImage(digits, "tail"), program, v123, 9);
    // A build without a signing key takes a signature for bytes after the image.
    addAnswer("image and its signature",
              withImage(digits, testsigning::sign(withImage(digits), "version=1.2.3 hw=2")),
              program, v123, 9);
    // The boot loader would never start it; the flash past a shorter image is
    // erased, so its word reads as erased too.
    const QByteArray erasedWord(4, '\xFF');
    addAnswer("image whose first word is erased flash", withImage(erasedWord + digits), rejected,
              66051);
    addAnswer("image of 3 bytes of erased flash", withImage(erasedWord.left(3)), rejected, 66051);
    addAnswer("image whose first word is partly erased",
              withImage(erasedWord.left(3) + '\x20' + digits), program, v123, 13);
    addAnswer("one image byte missing", withImage(digits).chopped(1), rejected, 66051);
    addAnswer("CRC differs", package(9, VERSION_1_2_3, 0xD202D276, digits), rejected, 66051);
    addAnswer("common CRC-32 instead of the package's",
              package(9, VERSION_1_2_3, 0xCBF43926, digits), rejected, 66051);
    addAnswer("version field read as signed", package(5, QByteArray("\x01\x00\x00\x80", 4), 0),
              rejected, int(0x80000001));
    // 12 + imageLength would wrap to a small number in 32 bits.
    addAnswer("length that overflows with the header",
              package(0xFFFFFFF4, VERSION_1_2_3, 0, "abcd"), rejected, 66051);
    addAnswer("largest length", package(0xFFFFFFFF, VERSION_1_2_3, 0, "abcd"), rejected, 66051);
    addAnswer("length as a negative int", package(0x80000000, VERSION_1_2_3, 0, "abcd"), rejected,
              66051);
    // Fields a short answer lacks count as zero.
    addAnswer("1 byte", QByteArray(1, '\0'), rejected, 0);
    addAnswer("7 bytes", package(0, VERSION_1_2_3, 0).left(7), rejected, 66051);
    addAnswer("11 bytes", package(0, VERSION_1_2_3, 0xFFFFFFFF).left(11), rejected, 66051);
}

void TestPackageDecision::decide() {
    QFETCH(QByteArray, answer);
    QFETCH(int, count);
    QFETCH(int, outcome);
    QFETCH(int, value);
    QFETCH(int, imageLength);

    std::vector<unsigned char> received(answer.begin(), answer.end());
    const PackageDecision decision = decidePackage(received.data(), count);
    QCOMPARE(int(decision.outcome), outcome);
    QCOMPARE(decision.value, value);
    QCOMPARE(decision.imageLength, imageLength);
}

QTEST_GUILESS_MAIN(TestPackageDecision)
#include "tst_packagedecision.moc"
