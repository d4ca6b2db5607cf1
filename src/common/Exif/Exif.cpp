#include "common/Exif/Exif.h"

#include <QDebug>
#include <QFile>

#include <exiv2/exiv2.hpp>

#include <climits>
#include <exception>

namespace {

std::string localPath(const QString &path)
{
    return QFile::encodeName(path).toStdString();
}

// The library's own warnings go to the log instead of standard error.
void logExiv2(int level, const char *message)
{
    const QString text = QString::fromLocal8Bit(message).trimmed();
    if (level >= Exiv2::LogMsg::warn)
        qWarning().noquote() << "Exiv2:" << text;
    else
        qDebug().noquote() << "Exiv2:" << text;
}

void routeWarnings()
{
    static const bool done = [] {
        Exiv2::LogMsg::setHandler(logExiv2);
        return true;
    }();
    Q_UNUSED(done);
}

// The tag's text from the image that open() gives.
template <class Open>
QString readTag(Open open, const QString &key)
{
    routeWarnings();
    try {
        Exiv2::Image::AutoPtr image = open();
        if (!image.get())
            return QString();
        image->readMetadata();
        Exiv2::ExifData &data = image->exifData();
        const auto it = data.findKey(Exiv2::ExifKey(key.toStdString()));
        if (it == data.end())
            return QString();
        return QString::fromStdString(it->value().toString());
    } catch (const Exiv2::AnyError &e) {
        qWarning() << e.what();
    } catch (const std::exception &e) {
        // Out-of-memory and the like on a corrupt file must not end the worker.
        qWarning() << e.what();
    }
    return QString();
}

// Sets the tag (replacing any of that key) in the image that open() gives, writes it and hands it to
// done; false on any library error.
template <class Open, class Done>
bool writeTag(Open open, const QString &key, const QByteArray &value, Done done)
{
    routeWarnings();
    try {
        Exiv2::Image::AutoPtr image = open();
        if (!image.get())
            return false;
        image->readMetadata();
        Exiv2::ExifData data = image->exifData();
        const Exiv2::ExifKey exifKey(key.toStdString());
        // A second tag of the same key would leave readers to pick either one.
        for (auto it = data.findKey(exifKey); it != data.end(); it = data.findKey(exifKey))
            data.erase(it);
        Exiv2::AsciiValue ascii;
        ascii.read(std::string(value.constData()));
        data.add(exifKey, &ascii);
        image->setExifData(data);
        image->writeMetadata();
        return done(*image);
    } catch (const Exiv2::AnyError &e) {
        qWarning() << e.what();
    } catch (const std::exception &e) {
        qWarning() << e.what();
    }
    return false;
}

} // namespace

namespace exif {

QString read(const QString &path, const QString &key)
{
    return readTag([&] { return Exiv2::ImageFactory::open(localPath(path)); }, key);
}

QString readData(const QByteArray &bytes, const QString &key)
{
    if (bytes.isEmpty())
        return QString();
    return readTag(
        [&] {
            return Exiv2::ImageFactory::open(reinterpret_cast<const Exiv2::byte *>(bytes.constData()), bytes.size());
        },
        key);
}

bool write(const QString &path, const QString &key, const QByteArray &value)
{
    return writeTag([&] { return Exiv2::ImageFactory::open(localPath(path)); }, key, value,
                    [](Exiv2::Image &) { return true; });
}

bool writeData(QByteArray &bytes, const QString &key, const QByteArray &value)
{
    if (bytes.isEmpty())
        return false;
    QByteArray written;
    const bool ok = writeTag(
        [&] {
            return Exiv2::ImageFactory::open(reinterpret_cast<const Exiv2::byte *>(bytes.constData()), bytes.size());
        },
        key, value,
        [&](Exiv2::Image &image) {
            // The library wrote the new image into its memory device.
            Exiv2::BasicIo &io = image.io();
            if (io.open() != 0)
                return false;
            Exiv2::IoCloser closer(io);
            const long size = io.size();
            if (size <= 0 || size > INT_MAX)
                return false;
            const Exiv2::DataBuf buf = io.read(size);
            if (buf.size_ != size)
                return false;
            written = QByteArray(reinterpret_cast<const char *>(buf.pData_), int(buf.size_));
            return true;
        });
    if (ok)
        bytes = written;
    return ok;
}

} // namespace exif
