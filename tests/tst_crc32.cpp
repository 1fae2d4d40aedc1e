/*
 * Checks the firmware CRC-32 against fixed values: spot entries of its lookup table, whole buffers
 * from the package's start value, a buffer fed in two pieces, and a null pointer.
 */
#include "crc32.h"

#include <QtTest>

class TestCrc32 : public QObject {
    Q_OBJECT

private slots:
    void table();
    void packageVariant_data();
    void packageVariant();
    void continuesOverPieces();
    void nullDataGivesZero();
};

void TestCrc32::table() {
    QCOMPARE(fw::crc_table[0], 0u);
    QCOMPARE(fw::crc_table[1], 0x77073096u);
    QCOMPARE(fw::crc_table[255], 0x2D02EF8Du);
}

void TestCrc32::packageVariant_data() {
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<quint32>("expected");
    QTest::newRow("123456789") << QByteArray("123456789") << 0xD202D277u;
    QTest::newRow("abc") << QByteArray("abc") << 0x359A672Fu;
    // With no bytes the register stays 0 and the final inversion gives 0xFFFFFFFF, the start value
    // itself.
    QTest::newRow("no bytes") << QByteArray("") << 0xFFFFFFFFu;
}

// The package check starts from 0xFFFFFFFF, so its register starts at 0.
void TestCrc32::packageVariant() {
    QFETCH(QByteArray, data);
    QFETCH(quint32, expected);
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.constData());
    QCOMPARE(quint32(fw::crc32(0xFFFFFFFFul, bytes, data.size())), expected);
}

void TestCrc32::continuesOverPieces() {
    const QByteArray data = "123456789";
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.constData());
    // The result for "1234" is passed back as the start value for "56789"; this must equal one
    // pass over all nine bytes.
    const unsigned long first = fw::crc32(0xFFFFFFFFul, bytes, 4);
    QCOMPARE(quint32(fw::crc32(first, bytes + 4, 5)), 0xD202D277u);
    // Started from 0 it is the common CRC-32.
    QCOMPARE(quint32(fw::crc32(0, bytes, 9)), 0xCBF43926u);
}

void TestCrc32::nullDataGivesZero() {
    // The nonzero start value tells a returned 0 apart from the start value handed back.
    QCOMPARE(fw::crc32(0x12345678ul, nullptr, 10), 0ul);
}

QTEST_APPLESS_MAIN(TestCrc32)
#include "tst_crc32.moc"
