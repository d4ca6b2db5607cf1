#include "common/Exif/Exif.h"

#include <QDebug>
#include <QFile>

#include <exiv2/exiv2.hpp>

#include <exception>

namespace {

std::string localPath(const QString &path)
{
    return QFile::encodeName(path).toStdString();
}

} // namespace

namespace exif {

QString read(const QString &path, const QString &key)
{
    try {
        Exiv2::Image::AutoPtr image = Exiv2::ImageFactory::open(localPath(path));
        if (!image.get())
            return QString();
        image->readMetadata();
        Exiv2::ExifData data = image->exifData();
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

bool write(const QString &path, const QString &key, const QByteArray &value)
{
    try {
        Exiv2::Image::AutoPtr image = Exiv2::ImageFactory::open(localPath(path));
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
        return true;
    } catch (const Exiv2::AnyError &e) {
        qWarning() << e.what();
    } catch (const std::exception &e) {
        qWarning() << e.what();
    }
    return false;
}

} // namespace exif
