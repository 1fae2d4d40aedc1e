// The signature layer against signatures that the real minisign made with the
// build tree's test keys, and against each way to spoil one. Every buffer is
// a heap block of exactly its size, so that a read past it shows under
// AddressSanitizer.
#include "fixtures/signing.h"
#include "signature.h"

#include <QtTest>
#include <cstring>
#include <memory>

using namespace testsigning;

namespace {

const QByteArray COMMENT = "version=1.1.0 hw=2";
// Messages signed until one signature has a '/' in its base64.
const int SPOIL_ATTEMPTS = 20;

// The terminating NUL that QByteArray keeps behind its data is not copied, so code that relies on
// one reads outside the block. Empty input gives a block of length zero, not a null pointer.
std::unique_ptr<unsigned char[]> exactCopy(const QByteArray& bytes) {
    auto copy = std::make_unique<unsigned char[]>(size_t(bytes.size()));
    std::memcpy(copy.get(), bytes.constData(), size_t(bytes.size()));
    return copy;
}

// The same bytes on each call, so signatures made in initTestCase also fit the message built in
// verify_data. Values wrap at 256: index 36 gives 255 and index 37 gives 6.
QByteArray testMessage() {
    QByteArray message(1500, '\0');
    for (int i = 0; i < message.size(); ++i)
        message[i] = char(i * 7 + 3);
    return message;
}

QByteArray line(const QByteArray& text, int index) {
    return text.split('\n').value(index);
}

// The line must exist. A final line end survives, since split leaves an empty last element that
// join puts back.
QByteArray withLine(const QByteArray& text, int index, const QByteArray& replacement) {
    QList<QByteArray> lines = text.split('\n');
    lines[index] = replacement;
    return lines.join('\n');
}

// The signature line with bytes of its decoded form replaced.
QByteArray withSignatureBytes(const QByteArray& text, int offset, const QByteArray& bytes) {
    QByteArray decoded = QByteArray::fromBase64(line(text, 1));
    // Overwrites as many bytes as it inserts, so the decoded length stays the same and only the
    // content can be the cause of a rejection.
    decoded.replace(offset, bytes.size(), bytes);
    return withLine(text, 1, decoded.toBase64());
}

// A byte above 0x7F in place of the first '/' of the line at `index`, or
// nothing when the line has none.
QByteArray withHighSlash(const QByteArray& text, int index) {
    const QByteArray base64 = line(text, index);
    const int slash = base64.indexOf('/');
    // 0xAF is '/' (0x2F) with its top bit set, so a decoder that dropped that bit would take the
    // line for the unspoilt one.
    return slash < 0 ? QByteArray()
                     : withLine(text, index, QByteArray(base64).replace(slash, 1, "\xAF"));
}

signature::PublicKey testKey() {
    signature::PublicKey key{};
    signature::parsePublicKey(publicKey().constData(), &key);
    return key;
}

} // namespace

class TestSignature : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void verify_data();
    void verify();
    void namesVersion_data();
    void namesVersion();
    void parsePublicKey_data();
    void parsePublicKey();

private:
    QByteArray prehashed;
    QByteArray legacy;
};

// Runs before the data functions, which build their rows from these two signatures.
void TestSignature::initTestCase() {
    prehashed = sign(testMessage(), COMMENT);
    legacy = sign(testMessage(), COMMENT, "test", true);
    QVERIFY(prehashed.startsWith("untrusted comment: "));
    QVERIFY(legacy.startsWith("untrusted comment: "));
    // The two algorithm marks differ only in the case of one letter. The row that calls a
    // prehashed signature legacy depends on this difference.
    QCOMPARE(QByteArray::fromBase64(line(prehashed, 1)).left(2), QByteArray("ED"));
    QCOMPARE(QByteArray::fromBase64(line(legacy, 1)).left(2), QByteArray("Ed"));
}

void TestSignature::verify_data() {
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<QByteArray>("signatureText");
    QTest::addColumn<bool>("valid");

    const QByteArray message = testMessage();
    QByteArray header = message;
    // Changes a single bit, 3 to 2; the image copy below has its last byte changed from 0x00 to
    // 0x80. Together they show that both ends of the message are covered.
    header[0] = char(header[0] ^ 1);
    QByteArray image = message;
    image[image.size() - 1] = char(image[image.size() - 1] ^ 0x80);
    // Base64 has no '.', so this cannot touch the two signature lines.
    const QByteArray relabelled = QByteArray(prehashed).replace("1.1.0", "1.2.0");
    const QByteArray stranger = sign(message, COMMENT, "other");
    // Signs the same message, so that its global signature differs from the expected one only
    // because of the comment.
    const QByteArray otherComment = sign(message, "version=1.2.0 hw=2");
    const int keyIdAt = int(signature::ALGORITHM_SIZE);
    // A signature whose base64 has a '/' to spoil: most have one.
    QByteArray spoiltMessage, spoiltSignature;
    // Each attempt signs a different message to get different base64, and looks in the signature
    // line first, then in the global signature. The loop stops at the first hit, which leaves
    // spoiltMessage as the message that belongs to spoiltSignature; the changed byte is then the
    // only reason to reject it.
    for (int i = 0; i < SPOIL_ATTEMPTS && spoiltSignature.isEmpty(); ++i) {
        spoiltMessage = message + QByteArray::number(i);
        const QByteArray text = sign(spoiltMessage, COMMENT);
        spoiltSignature = withHighSlash(text, 1);
        if (spoiltSignature.isEmpty())
            spoiltSignature = withHighSlash(text, 3);
    }
    QVERIFY(!spoiltSignature.isEmpty());

    QTest::newRow("prehashed, minisign's default") << message << prehashed << true;
    QTest::newRow("legacy") << message << legacy << true;
    QTest::newRow("untrusted comment is not signed")
        << message << withLine(prehashed, 0, "untrusted comment: anything") << true;
    QTest::newRow("empty message") << QByteArray() << sign({}, COMMENT) << true;

    QTest::newRow("no signature") << message << QByteArray() << false;
    QTest::newRow("another key") << message << stranger << false;
    QTest::newRow("header byte changed") << header << prehashed << false;
    QTest::newRow("image byte changed") << image << prehashed << false;
    QTest::newRow("legacy, image byte changed") << image << legacy << false;
    QTest::newRow("trusted comment changed") << message << relabelled << false;
    // The signature of the message itself stays valid here, so only the check of the global
    // signature can reject the text.
    QTest::newRow("global signature of another comment")
        << message << withLine(prehashed, 3, line(otherComment, 3)) << false;
    QTest::newRow("key id changed")
        << message << withSignatureBytes(prehashed, keyIdAt, "\xA5") << false;
    // The signature bytes stay as they were; only the mark now says that the message was signed
    // directly and not through its hash.
    QTest::newRow("prehashed signature called legacy")
        << message << withSignatureBytes(prehashed, 0, "Ed") << false;
    QTest::newRow("unknown algorithm")
        << message << withSignatureBytes(prehashed, 0, "Ex") << false;
    // The search starts at 20 because "untrusted comment: ", 19 characters long, itself contains
    // the text looked for. From 0 it would match inside the first line and cut there, not after
    // the signature line.
    QTest::newRow("old format: no trusted comment")
        << message << prehashed.left(prehashed.indexOf("trusted comment: ", 20)) << false;
    QTest::newRow("last line end missing") << message << prehashed.chopped(1) << false;
    QTest::newRow("cut inside the signature line") << message << prehashed.left(60) << false;
    QTest::newRow("cut inside the global signature") << message << prehashed.chopped(20) << false;
    QTest::newRow("trailing byte") << message << prehashed + "x" << false;
    QTest::newRow("trailing line end") << message << prehashed + "\n" << false;
    QTest::newRow("CR LF line ends")
        << message << QByteArray(prehashed).replace("\n", "\r\n") << false;
    QTest::newRow("byte outside base64 for '/'") << spoiltMessage << spoiltSignature << false;
    QTest::newRow("blank inside base64")
        << message << withLine(prehashed, 1, line(prehashed, 1).insert(8, ' ')) << false;
    QTest::newRow("untrusted comment prefix missing")
        << message << withLine(prehashed, 0, "comment: x") << false;
    QTest::newRow("trusted comment prefix missing")
        << message << withLine(prehashed, 2, COMMENT) << false;
}

void TestSignature::verify() {
    QFETCH(QByteArray, message);
    QFETCH(QByteArray, signatureText);
    QFETCH(bool, valid);

    const auto messageCopy = exactCopy(message);
    const auto signatureCopy = exactCopy(signatureText);
    // Looked at only in valid rows, where its length bounds the text, so no terminator is needed.
    // Both copies live until the end of the function.
    signature::TrustedComment comment{nullptr, 0};
    QCOMPARE(signature::verify(testKey(), messageCopy.get(), size_t(message.size()),
                               signatureCopy.get(), size_t(signatureText.size()), &comment),
             valid);
    if (valid)
        QCOMPARE(QByteArray(reinterpret_cast<const char*>(comment.text), int(comment.length)),
                 COMMENT);
}

void TestSignature::namesVersion_data() {
    QTest::addColumn<QByteArray>("comment");
    QTest::addColumn<int>("version");
    QTest::addColumn<bool>("named");

    // The expected version has one byte for each part, major highest: 1.1.0 is 0x010100 and 1.2.3
    // is 0x010203.
    QTest::newRow("version and hardware") << QByteArray("version=1.1.0 hw=2") << 0x010100 << true;
    QTest::newRow("version alone") << QByteArray("version=1.1.0") << 0x010100 << true;
    QTest::newRow("three different parts") << QByteArray("version=1.2.3 hw=2") << 0x010203 << true;
    // All three parts differ in 0x010203, so a wrong order shows; with 1.1.0, a swap of major and
    // minor would go unnoticed.
    QTest::newRow("major and minor swapped")
        << QByteArray("version=2.1.3 hw=2") << 0x010203 << false;
    QTest::newRow("another version") << QByteArray("version=1.1.1 hw=2") << 0x010100 << false;
    // The comment begins with the whole of "version=1.1.0", so a match of the prefix alone would
    // accept it. What follows the number has to be checked as well.
    QTest::newRow("longer patch number") << QByteArray("version=1.1.01") << 0x010100 << false;
    QTest::newRow("more after the number")
        << QByteArray("version=1.1.0x hw=2") << 0x010100 << false;
    QTest::newRow("version not first") << QByteArray("hw=2 version=1.1.0") << 0x010100 << false;
    QTest::newRow("two parts") << QByteArray("version=1.1") << 0x010100 << false;
    QTest::newRow("empty") << QByteArray() << 0x010100 << false;
}

void TestSignature::namesVersion() {
    QFETCH(QByteArray, comment);
    QFETCH(int, version);
    QFETCH(bool, named);

    const auto copy = exactCopy(comment);
    QCOMPARE(signature::namesVersion({copy.get(), size_t(comment.size())}, version), named);
}

void TestSignature::parsePublicKey_data() {
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<bool>("valid");

    const QByteArray key = publicKey();
    QByteArray otherAlgorithm = QByteArray::fromBase64(key);
    // Changes the second of the two algorithm bytes and leaves key id and key alone, so the length
    // still fits.
    otherAlgorithm[1] = 'D';

    // A key line of the right form with '/' in its base64, then spoilt.
    const QByteArray slashes =
        (QByteArray(signature::KEY_ALGORITHM) + QByteArray(40, '\xFF')).toBase64();

    // A valid line is 42 bytes in base64: 2 of algorithm, 8 of key id and 32 of key, which makes
    // 56 characters without padding.
    QTest::newRow("public key line") << key << true;
    QTest::newRow("key line with '/'") << slashes << true;
    // Replaces each '/' of the line, not just the first as withHighSlash does.
    QTest::newRow("byte outside base64 for '/'")
        << QByteArray(slashes).replace('/', '\xAF') << false;
    QTest::newRow("with its line end") << key + "\n" << false;
    QTest::newRow("one character short") << key.chopped(1) << false;
    // Four more characters are still well-formed base64, but decode to one byte too many.
    QTest::newRow("padded longer") << key + "AA==" << false;
    QTest::newRow("another algorithm") << otherAlgorithm.toBase64() << false;
    QTest::newRow("empty") << QByteArray() << false;
}

void TestSignature::parsePublicKey() {
    QFETCH(QByteArray, line);
    QFETCH(bool, valid);

    signature::PublicKey key{};
    // No length is passed, so the line ends at the NUL that constData() provides; the empty row
    // consists of that NUL alone.
    QCOMPARE(signature::parsePublicKey(line.constData(), &key), valid);
}

QTEST_GUILESS_MAIN(TestSignature)
#include "tst_signature.moc"
