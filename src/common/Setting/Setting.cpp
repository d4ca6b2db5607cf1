#include "common/Setting/Setting.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutexLocker>
#include <QRegExp>
#include <QSettings>
#include <QStringList>
#include <QTemporaryFile>

#include "common/protocol/RegularFile.h"
#include "common/protocol/ReplacingFile.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>

#include <sys/stat.h>
#include <unistd.h>

namespace {

bool toInt(const QVariant& v, int* out)
{
    bool ok = false;
    const int n = v.toString().toInt(&ok, 10);
    if (ok && out)
        *out = n;
    return ok;
}

// Floats are kept as text with 6 decimals, the same in the cache and the file.
QVariant stored(const QVariant& v)
{
    if (v.userType() == QMetaType::Float)
        return QString::number(double(v.value<float>()), 'f', 6);
    if (v.userType() == QMetaType::Double)
        return QString::number(v.toDouble(), 'f', 6);
    return v;
}

// What stands at the settings path, as the one regular-file reader found it.
struct FileRead
{
    bool usable = true;  // a regular file within the bound, or nothing at all
    bool exists = false;
    QByteArray bytes;
    QString why;         // when not usable
};

FileRead readFile(const QString& path)
{
    FileRead out;
    const FW::RegularFile file = FW::readRegularFile(path, CSetting::kMaxFileBytes);
    switch (file.status) {
    case FW::RegularFile::Ok:
        out.exists = true;
        out.bytes = file.bytes;
        break;
    case FW::RegularFile::OpenFailed:
        if (file.error != ENOENT && file.error != ENOTDIR) {
            out.usable = false;
            out.why = QString::fromLocal8Bit(std::strerror(file.error));
        }
        break;
    case FW::RegularFile::NotRegular:
        out.usable = false;
        out.why = QStringLiteral("not a regular file");
        break;
    case FW::RegularFile::TooLarge:
        out.usable = false;
        out.why = QStringLiteral("%1 bytes, more than %2").arg(file.size).arg(CSetting::kMaxFileBytes);
        break;
    case FW::RegularFile::ReadFailed:
        out.usable = false;
        out.why = QString::fromLocal8Bit(std::strerror(file.error));
        break;
    }
    return out;
}

// Qt's ini reader and writer over a private copy of the bytes in the temporary folder: QSettings
// opens files by name and would wait on a FIFO or read a device without end, so it never sees the
// settings file itself. The copy goes when this does.
class IniCopy
{
public:
    explicit IniCopy(const QByteArray& bytes)
        : file(QDir(QDir::tempPath()).filePath(QStringLiteral("setting-XXXXXX.ini")))
    {
        if (!file.open() || file.write(bytes) != bytes.size() || !file.flush())
            return;
        ini = std::make_unique<QSettings>(file.fileName(), QSettings::IniFormat);
        ini->setIniCodec("utf-8");
    }
    // Null without a usable temporary folder.
    QSettings* settings() const { return ini.get(); }
    // The keys and values it holds.
    QMap<QString, QVariant> values() const
    {
        QMap<QString, QVariant> out;
        for (const QString& key : ini->allKeys())
            out.insert(key, ini->value(key));
        return out;
    }
    // What it wrote, after a sync; empty when that cannot be read.
    QByteArray written() const
    {
        const FW::RegularFile back = FW::readRegularFile(file.fileName(), CSetting::kMaxFileBytes);
        return back.status == FW::RegularFile::Ok ? back.bytes : QByteArray();
    }

private:
    QTemporaryFile file;
    std::unique_ptr<QSettings> ini;
};

} // namespace

CSetting::CSetting() = default;

CSetting::~CSetting()
{
    // Every writing path ends with sync(); closing the file writes nothing new.
    values.clear();
}

void CSetting::preset(int)
{
}

void CSetting::init(const QString& file, int presetNo)
{
    QMutexLocker locker(&mutex);
    if (opened)
        return;
    opened = true;
    path = QFileInfo(file).absoluteFilePath();
    qDebug() << "加载配置文件" << path;
    stamp = stampNow();
    reload();
    loadDefaults();
    // A misspelt or differently cased key is not read; tell the operator who edited it.
    for (auto it = fileValues.constBegin(); it != fileValues.constEnd(); ++it)
        if (!values.contains(it.key()))
            qWarning().nospace() << "Unknown Setting. Key:" << it.key();
    if (presetNo > 0)
        preset(presetNo);
    sync();
    qDebug() << "配置加载完成";
}

void CSetting::useDefaults()
{
    QMutexLocker locker(&mutex);
    if (!opened)
        loadDefaults();
}

void CSetting::load(const QString& key, const QVariant& def, const Check& check)
{
    QMutexLocker locker(&mutex);
    if (!order.contains(key))
        order.append(key);
    entries.insert(key, Entry{def, check});
    if (!opened) {
        values.insert(key, stored(def));
        return;
    }
    if (held(key) || !def.isValid()) {
        values.insert(key, validated(key, entries.value(key)));
        return;
    }
    qDebug().nospace() << "Unexist Setting. Key:" << key;
    set(key, def);
}

bool CSetting::held(const QString& key) const
{
    return pending.contains(key) || fileValues.contains(key);
}

QVariant CSetting::validated(const QString& key, const Entry& entry) const
{
    const bool inFile = opened && held(key);
    if (!inFile && entry.def.isValid())
        return stored(entry.def); // removed from the file since: its default, as init would write it
    QVariant v = inFile ? fileValue(key) : entry.def;
    if (entry.check && !entry.check(v)) {
        qDebug().nospace() << "Invalid Setting. Key:" << key << ", Value:" << v;
        v = stored(entry.def);
    }
    return v;
}

CSetting::Stamp CSetting::stampNow() const
{
    Stamp now;
    struct stat st;
    if (!opened || ::stat(QFile::encodeName(path).constData(), &st) != 0)
        return now;
    now.exists = true;
    now.size = st.st_size;
    now.mtimeNs = qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    now.ctimeNs = qint64(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    now.inode = st.st_ino;
    return now;
}

void CSetting::reload() const
{
    const FileRead file = readFile(path);
    if (!file.usable)
        qWarning().noquote() << "Setting file ignored, defaults in use. File:" << path << "-" << file.why;
    fileValues.clear();
    if (file.bytes.isEmpty())
        return;
    const IniCopy copy(file.bytes);
    if (!copy.settings()) {
        qWarning() << "Setting file not read (no temporary folder). File:" << path;
        return;
    }
    fileValues = copy.values();
}

bool CSetting::writeOut() const
{
    // Merged onto the file as it is now, as QSettings would: changes made on disk meanwhile stay.
    const FileRead file = readFile(path);
    const QMap<QString, QVariant> values = pending;
    pending.clear();
    if (!file.usable) {
        qWarning().noquote() << "Setting file not written. File:" << path << "-" << file.why;
        return false;
    }
    bool written = false;
    const IniCopy copy(file.bytes);
    if (copy.settings()) {
        for (auto it = values.constBegin(); it != values.constEnd(); ++it)
            copy.settings()->setValue(it.key(), it.value());
        copy.settings()->sync();
        const QByteArray bytes = copy.written();
        // A file the user made read-only stays as it is.
        const bool mayWrite = !file.exists || ::access(QFile::encodeName(path).constData(), W_OK) == 0;
        // A format error of the text read is no failure to write: QSettings rewrites what it could parse.
        written = copy.settings()->status() != QSettings::AccessError && !bytes.isEmpty() && mayWrite
            && QDir().mkpath(QFileInfo(path).absolutePath()) && FW::replaceFile(path, bytes);
        if (written)
            fileValues = copy.values();
    }
    if (!written)
        qWarning() << "Setting file not writable. File:" << path;
    stamp = stampNow();
    return written;
}

void CSetting::refresh() const
{
    if (!opened)
        return;
    const Stamp now = stampNow();
    if (now == stamp)
        return;
    // What was set and not yet written goes out first; then the file is read whatever its stamp.
    if (!pending.isEmpty())
        writeOut();
    stamp = stampNow();
    reload();
    qDebug() << "Setting file changed. File:" << path;
    for (const QString& key : order)
        values.insert(key, validated(key, entries.value(key)));
    ++rev;
}

void CSetting::set(const QString& key, const QVariant& v)
{
    QMutexLocker locker(&mutex);
    const QVariant out = stored(v);
    values.insert(key, out);
    if (opened)
        pending.insert(key, out);
}

QVariant CSetting::fileValue(const QString& key, const QVariant& def) const
{
    QMutexLocker locker(&mutex);
    if (!opened)
        return def;
    const auto it = pending.constFind(key);
    return normalized(it != pending.constEnd() ? *it : fileValues.value(key, def));
}

QVariant CSetting::value(const QString& key, const QVariant& def) const
{
    QMutexLocker locker(&mutex);
    refresh();
    const auto it = values.constFind(key);
    if (it != values.constEnd())
        return *it;
    return fileValue(key, def);
}

bool CSetting::getBool(const QString& key, int def) const
{
    const QVariant v = value(key);
    if (!v.isValid())
        return def != 0;
    return v.toString().toInt(nullptr, 10) != 0;
}

QString CSetting::getString(const QString& key, const QString& def) const
{
    const QVariant v = value(key);
    if (!v.isValid())
        return def;
    return v.toString();
}

int CSetting::getInt(const QString& key, int def) const
{
    const QVariant v = value(key);
    if (!v.isValid())
        return def;
    return v.toString().toInt(nullptr, 10);
}

float CSetting::getFloat(const QString& key, float def) const
{
    const QVariant v = value(key);
    if (!v.isValid())
        return def;
    return v.toString().toFloat();
}

void CSetting::writeAll()
{
    QMutexLocker locker(&mutex);
    if (!opened)
        return;
    for (const QString& key : qAsConst(order))
        pending.insert(key, values.value(key));
}

void CSetting::sync()
{
    QMutexLocker locker(&mutex);
    if (!opened)
        return;
    // Changes made on disk meanwhile are merged; read them like refresh() does.
    if (stamp.exists && stampNow() != stamp)
        refresh();
    else if (!pending.isEmpty())
        writeOut();
}

void CSetting::print() const
{
    QMutexLocker locker(&mutex);
    for (const QString& key : order)
        qDebug() << key << values.value(key);
}

bool CSetting::isOpen() const
{
    return opened;
}

QString CSetting::fileName() const
{
    return path;
}

QStringList CSetting::keys() const
{
    QMutexLocker locker(&mutex);
    return order;
}

bool CSetting::isRegistered(const QString& key) const
{
    QMutexLocker locker(&mutex);
    return values.contains(key);
}

quint64 CSetting::revision() const
{
    QMutexLocker locker(&mutex);
    refresh();
    return rev;
}

QVariant CSetting::defaultValue(const QString& key) const
{
    QMutexLocker locker(&mutex);
    return stored(entries.value(key).def);
}

QVariant CSetting::normalized(const QVariant& v)
{
    if (v.userType() == QMetaType::QStringList)
        return v.toStringList().join(QLatin1Char(','));
    return v;
}

bool CSetting::isBool(const QVariant& v)
{
    int n = 0;
    return toInt(v, &n) && (n == 0 || n == 1);
}

bool CSetting::notEmpty(const QVariant& v)
{
    return !normalized(v).toString().isEmpty();
}

bool CSetting::nonNegative(const QVariant& v)
{
    int n = 0;
    return toInt(v, &n) && n >= 0;
}

bool CSetting::isFloat(const QVariant& v)
{
    bool ok = false;
    const float f = v.toString().toFloat(&ok);
    // "nan" and "inf" parse, but no threshold can use them.
    return ok && std::isfinite(f);
}

bool CSetting::isRange(const QVariant& v)
{
    const QStringList parts = normalized(v).toString().split(QLatin1Char(','));
    if (parts.size() != 2)
        return false;
    // Either order: the review configuration reads the lower bound first.
    return toInt(parts[0].trimmed(), nullptr) && toInt(parts[1].trimmed(), nullptr);
}

CSetting::Check CSetting::rangeCheck(int min, int max)
{
    return [min, max](const QVariant& v) {
        int n = 0;
        return toInt(v, &n) && min <= n && n <= max;
    };
}

CSetting::Check CSetting::regexCheck(const QString& pattern)
{
    return [pattern](const QVariant& v) {
        // What QRegExpValidator calls Acceptable is an exact match; this keeps the store in Qt Core.
        QRegExp rx(pattern, Qt::CaseSensitive);
        return rx.exactMatch(normalized(v).toString());
    };
}

CSetting::Check CSetting::greaterThanCheck(int n)
{
    return [n](const QVariant& v) {
        int x = 0;
        return toInt(v, &x) && x > n;
    };
}

CSetting::Check CSetting::lessThanCheck(int n)
{
    return [n](const QVariant& v) {
        int x = 0;
        return toInt(v, &x) && x < n;
    };
}
