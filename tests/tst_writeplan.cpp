// The order of the writes for the image lengths that matter: the first word
// or less, a word and a byte, one block, a block and a byte, a whole sector, a
// sector and a byte, the largest image the package buffer holds.
#include "writeplan.h"

#include <QtTest>

namespace {

// Marks a step whose failure has the first sector erased again.
const QString AGAIN = " | else erase again";

// Eight zero-padded digits make the text match the literals in the table: 0x8020000 comes out as
// 0x08020000.
QString hex(uint32_t address) {
    return QString("0x%1").arg(address, 8, 16, QChar('0'));
}

// Turns a step into one line of text. For an erase or a set-address only the address gets into the
// line, so block number, offset and length of such steps are not compared.
QString describeKind(const WriteStep& step) {
    // "blocks 2.." gives only the first block number; how far the run goes follows from the length
    // after the plus sign.
    const QString run = QString("blocks %1.. at %2, image bytes %3+%4")
                            .arg(step.firstBlock)
                            .arg(hex(step.address))
                            .arg(step.imageOffset)
                            .arg(step.length);
    switch (step.kind) {
    case WriteStep::Erase:
        return "erase " + hex(step.address);
    case WriteStep::SetAddress:
        return "set-address " + hex(step.address);
    case WriteStep::Write:
        return "write " + run;
    case WriteStep::ReadBack:
        return "read back " + run;
    }
    return QString();
}

// The suffix makes the flag part of the comparison: a step that has it wrongly set or wrongly
// clear differs from the table.
QString describe(const WriteStep& step) {
    return describeKind(step) + (step.eraseAgainOnFailure ? AGAIN : QString());
}

// An erase also leaves the address pointer at the start of its sector, which is why a write may
// follow it without a set-address.
const QString ERASE_FIRST = "erase 0x08020000";
const QString SET_BACK = "set-address 0x08020000";

// The held-back first block of an image of a block or more: its rest, then
// its first word.
const QStringList FIRST_BLOCK_LAST{"set-address 0x08020004",
                                   "write blocks 2.. at 0x08020004, image bytes 4+1020" + AGAIN,
                                   "read back blocks 2.. at 0x08020004, image bytes 4+1020" + AGAIN,
                                   SET_BACK + AGAIN,
                                   "write blocks 2.. at 0x08020000, image bytes 0+4" + AGAIN,
                                   "read back blocks 2.. at 0x08020000, image bytes 0+1024" +
                                       AGAIN};

} // namespace

class TestWritePlan : public QObject {
    Q_OBJECT

private slots:
    void plan_data();
    void plan();
};

// Expected plans by image length. Block numbers count from 2 at the current pointer, so block 3
// after an erase of 0x08020000 lies at 0x08020400. The first word is written after the other image
// bytes, so a run that stops earlier leaves it erased.
void TestWritePlan::plan_data() {
    QTest::addColumn<int>("imageLength");
    QTest::addColumn<QStringList>("steps");

    // No image means no steps at all, not even the erase, so the flash keeps what it holds.
    QTest::newRow("empty") << 0 << QStringList{};
    QTest::newRow("1 byte") << 1
                            << QStringList{
                                   ERASE_FIRST,
                                   "write blocks 2.. at 0x08020000, image bytes 0+1" + AGAIN,
                                   "read back blocks 2.. at 0x08020000, image bytes 0+1" + AGAIN};
    // Four bytes are just the first word, so nothing is held back and one write does it.
    QTest::newRow("first word") << 4
                                << QStringList{ERASE_FIRST,
                                               "write blocks 2.. at 0x08020000, image bytes 0+4" +
                                                   AGAIN,
                                               "read back blocks 2.. at 0x08020000, image bytes "
                                               "0+4" +
                                                   AGAIN};
    // The smallest image that is split: byte 4 goes first, then the pointer moves back for bytes 0
    // to 3. The last read-back covers all 5 bytes, so it checks both writes together.
    QTest::newRow("first word and 1 byte")
        << 5
        << QStringList{ERASE_FIRST,
                       "set-address 0x08020004",
                       "write blocks 2.. at 0x08020004, image bytes 4+1" + AGAIN,
                       "read back blocks 2.. at 0x08020004, image bytes 4+1" + AGAIN,
                       SET_BACK + AGAIN,
                       "write blocks 2.. at 0x08020000, image bytes 0+4" + AGAIN,
                       "read back blocks 2.. at 0x08020000, image bytes 0+5" + AGAIN};
    // Nothing lies beyond the first block, so its two parts, 1020 and 4 bytes, follow the erase
    // directly.
    QTest::newRow("1 block") << 1024 << (QStringList{ERASE_FIRST} + FIRST_BLOCK_LAST);
    // Byte 1024 is written and read back before the first block is touched. Those steps carry no
    // erase-again mark, since the first word is still unwritten when they fail.
    QTest::newRow("1 block and 1 byte")
        << 1025
        << (QStringList{ERASE_FIRST, "write blocks 3.. at 0x08020400, image bytes 1024+1", SET_BACK,
                        "read back blocks 3.. at 0x08020400, image bytes 1024+1"} +
            FIRST_BLOCK_LAST);
    QTest::newRow("2 blocks")
        << 2048
        << (QStringList{ERASE_FIRST, "write blocks 3.. at 0x08020400, image bytes 1024+1024",
                        SET_BACK,
                        "read back blocks 3.. at 0x08020400, image bytes "
                        "1024+1024"} +
            FIRST_BLOCK_LAST);
    // The first block is taken off the sector's run: 131072 - 1024 = 130048 bytes, which is 127
    // blocks, numbered 3 to 129.
    QTest::newRow("1 sector") << 131072
                              << (QStringList{ERASE_FIRST,
                                              "write blocks 3.. at 0x08020400, image bytes "
                                              "1024+130048",
                                              SET_BACK,
                                              "read back blocks 3.. at 0x08020400, image bytes "
                                              "1024+130048"} +
                                  FIRST_BLOCK_LAST);
    // The second erase moves the pointer to 0x08040000, so block numbers start at 2 again. The
    // set-address then brings it back, and one read-back crosses the sector border: 130048 + 1 =
    // 130049 bytes.
    QTest::newRow("1 sector and 1 byte")
        << 131073
        << (QStringList{ERASE_FIRST, "write blocks 3.. at 0x08020400, image bytes 1024+130048",
                        "erase 0x08040000", "write blocks 2.. at 0x08040000, image bytes 131072+1",
                        SET_BACK, "read back blocks 3.. at 0x08020400, image bytes 1024+130049"} +
            FIRST_BLOCK_LAST);
    // The read-back's block numbers run on to 385 from the one pointer.
    QTest::newRow("largest")
        << 393204
        << (QStringList{
                ERASE_FIRST, "write blocks 3.. at 0x08020400, image bytes 1024+130048",
                "erase 0x08040000", "write blocks 2.. at 0x08040000, image bytes 131072+131072",
                "erase 0x08060000", "write blocks 2.. at 0x08060000, image bytes 262144+131060",
                SET_BACK, "read back blocks 3.. at 0x08020400, image bytes 1024+392180"} +
            FIRST_BLOCK_LAST);
}

void TestWritePlan::plan() {
    QFETCH(int, imageLength);
    QFETCH(QStringList, steps);

    // Comparing lists of text lets a failure show the first differing step in words.
    QStringList planned;
    for (const WriteStep& step : planWrites(imageLength))
        planned << describe(step);
    QCOMPARE(planned, steps);
}

QTEST_APPLESS_MAIN(TestWritePlan)
#include "tst_writeplan.moc"
