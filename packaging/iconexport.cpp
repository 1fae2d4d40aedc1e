// Build-time helper: writes the desktop icons (hicolor PNGs) from the .ico
// that the window uses, so the launcher and the window always show the same
// artwork. Sizes the .ico lacks are scaled from its nearest larger image.
//
//   stick-icon-export <icon.ico> <output root> <icon name> <size>...
//
// writes <output root>/<N>x<N>/apps/<icon name>.png for every size N.

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>
#include <QVector>

#include <algorithm>
#include <cstdio>

namespace {

const int kMinimumIconSize = 1;
const int kMaximumIconSize = 1024;

int fail(const QString& message) {
    std::fprintf(stderr, "stick-icon-export: %s\n", qPrintable(message));
    return 1;
}

QVector<QImage> readIcoImages(const QString& path, QString* error) {
    QImageReader reader(path, "ico");
    QVector<QImage> images;
    const int count = std::max(reader.imageCount(), 1);
    for (int i = 0; i < count; ++i) {
        if (i > 0 && !reader.jumpToImage(i))
            break;
        QImage image = reader.read();
        if (!image.isNull())
            images.append(image.convertToFormat(QImage::Format_ARGB32));
    }
    if (images.isEmpty())
        *error = QString("cannot read icon %1: %2").arg(path, reader.errorString());
    return images;
}

bool covers(const QImage& image, int size) {
    return image.width() >= size && image.height() >= size;
}

// Among images that cover the size the smallest wins, as it keeps the detail
// an artist drew for small sizes; an image that covers beats one that does not.
bool isBetterSource(const QImage& candidate, const QImage& best, int size) {
    if (covers(candidate, size) != covers(best, size))
        return covers(candidate, size);
    if (covers(candidate, size))
        return candidate.width() < best.width();
    return candidate.width() > best.width();
}

QImage sourceForSize(const QVector<QImage>& images, int size) {
    const QImage* best = &images.first();
    for (const QImage& image : images) {
        if (isBetterSource(image, *best, size))
            best = &image;
    }
    return *best;
}

QImage imageForSize(const QVector<QImage>& images, int size) {
    const QImage source = sourceForSize(images, size);
    if (source.width() == size && source.height() == size)
        return source;
    return source.scaled(size, size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
}

bool parseSize(const QString& text, int* size) {
    bool ok = false;
    *size = text.toInt(&ok);
    return ok && *size >= kMinimumIconSize && *size <= kMaximumIconSize;
}

QString pngPath(const QString& root, int size, const QString& name) {
    return QString("%1/%2x%2/apps/%3.png").arg(root, QString::number(size), name);
}

bool writePng(const QImage& image, const QString& path) {
    return QDir().mkpath(QFileInfo(path).path()) && image.save(path, "PNG");
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    if (args.size() < 4)
        return fail("usage: stick-icon-export <icon.ico> <output root> <icon name> <size>...");

    QString error;
    const QVector<QImage> images = readIcoImages(args[0], &error);
    if (images.isEmpty())
        return fail(error);

    for (const QString& sizeText : args.mid(3)) {
        int size = 0;
        if (!parseSize(sizeText, &size))
            return fail(QString("not an icon size: %1").arg(sizeText));
        const QString path = pngPath(args[1], size, args[2]);
        if (!writePng(imageForSize(images, size), path))
            return fail(QString("cannot write %1").arg(path));
    }
    return 0;
}
