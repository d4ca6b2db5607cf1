#include "common/Setting/Setting.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutexLocker>
#include <QRegExp>
#include <QSettings>
#include <QStringList>
#include <QTemporaryDir>

#include "common/protocol/RegularFile.h"
#include "common/protocol/ReplacingFile.h"

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>

#include <sys/mman.h>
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
    bool again = false;  // not usable for now only (no descriptor left, an I/O error): try again
    QByteArray bytes;
    QString why;         // when not usable
};

// Errors that say what the path is, not how things stand at the moment.
bool lasting(int error)
{
    switch (error) {
    case EACCES:
    case EPERM:
    case ELOOP:
    case ENAMETOOLONG:
    case ENXIO:
    case ENODEV:
        return true;
    default:
        return false;
    }
}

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
            out.again = !lasting(file.error);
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
        out.again = true;
        out.why = QString::fromLocal8Bit(std::strerror(file.error));
        break;
    }
    return out;
}

// Qt's ini reader and writer over a private copy of the bytes: QSettings opens files by name and
// would wait on a FIFO or read a device without end, so it never sees the settings file itself.
// The copy goes when this does.
class IniCopy
{
public:
    // For reading: an anonymous file in memory, opened by its /proc name. QSettings only reads
    // there (it locks and replaces a file only when it writes one), and no folder is needed.
    static std::unique_ptr<IniCopy> inMemory(const QByteArray& bytes)
    {
        std::unique_ptr<IniCopy> copy(new IniCopy);
        copy->fd = ::memfd_create("setting.ini", MFD_CLOEXEC);
        if (copy->fd < 0 || !FW::writeAll(copy->fd, bytes.constData(), bytes.size()))
            return nullptr;
        // QSettings keeps a file it parsed by its name and takes it again unread while its size and
        // time stay; descriptor numbers come back, so each copy gets a time of its own.
        static std::atomic<qint64> serial{0};
        const timespec times[2] = {{0, UTIME_OMIT}, {time_t(++serial), 0}};
        const QString name = QStringLiteral("/proc/self/fd/%1").arg(copy->fd);
        struct stat mine, named;
        if (::futimens(copy->fd, times) != 0 || ::fstat(copy->fd, &mine) != 0
            || ::stat(QFile::encodeName(name).constData(), &named) != 0 || mine.st_ino != named.st_ino
            || mine.st_dev != named.st_dev)
            return nullptr; // no /proc: that name would read as an empty file
        return copy->open(name) ? std::move(copy) : nullptr;
    }
    // For writing, which QSettings does by locking its file and replacing it: a private folder beside
    // the settings file, which the replacing write needs writable anyway.
    static std::unique_ptr<IniCopy> beside(const QString& path, const QByteArray& bytes)
    {
        const QFileInfo info(path);
        std::unique_ptr<IniCopy> copy(new IniCopy);
        copy->dir = std::make_unique<QTemporaryDir>(
            QStringLiteral("%1/.%2-XXXXXX").arg(info.absolutePath(), info.fileName()));
        if (!copy->dir->isValid())
            return nullptr;
        const QString name = copy->dir->filePath(QStringLiteral("setting.ini"));
        QFile file(name);
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.flush())
            return nullptr;
        file.close();
        return copy->open(name) ? std::move(copy) : nullptr;
    }

    ~IniCopy()
    {
        ini.reset();
        if (fd >= 0)
            ::close(fd);
    }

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
        const FW::RegularFile back = FW::readRegularFile(ini->fileName(), CSetting::kMaxFileBytes);
        return back.status == FW::RegularFile::Ok ? back.bytes : QByteArray();
    }

private:
    IniCopy() = default;

    bool open(const QString& name)
    {
        ini = std::make_unique<QSettings>(name, QSettings::IniFormat);
        ini->setIniCodec("utf-8");
        // A format error is no failure: QSettings gives what it could parse.
        return ini->status() != QSettings::AccessError;
    }

    int fd = -1;
    std::unique_ptr<QTemporaryDir> dir;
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
    unread = !reload();
    loadDefaults();
    if (!unread)
        tellUnknownKeys();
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
    // A file not read yet is completed once it is: its keys are not known to be missing.
    if (held(key) || !def.isValid() || unread) {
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

bool CSetting::reload() const
{
    const FileRead file = readFile(path);
    std::unique_ptr<IniCopy> copy;
    QString why = file.why;
    if (!file.again && !file.bytes.isEmpty()) {
        copy = IniCopy::inMemory(file.bytes);
        if (!copy)
            copy = IniCopy::beside(path, file.bytes);
        if (!copy)
            why = QStringLiteral("no room to parse it");
    }
    if (file.again || (!file.bytes.isEmpty() && !copy)) {
        // What was read before stays; said once while the same failure lasts.
        if (why != failure)
            qWarning().noquote() << "Setting file not read, tried again at next use. File:" << path << "-" << why;
        failure = why;
        return false;
    }
    failure.clear();
    if (!file.usable)
        qWarning().noquote() << "Setting file ignored, defaults in use. File:" << path << "-" << file.why;
    fileValues = copy ? copy->values() : QMap<QString, QVariant>();
    return true;
}

void CSetting::tellUnknownKeys() const
{
    // A misspelt or differently cased key is not read; tell the operator who edited it.
    for (auto it = fileValues.constBegin(); it != fileValues.constEnd(); ++it)
        if (!values.contains(it.key()))
            qWarning().nospace() << "Unknown Setting. Key:" << it.key();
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
    // A file the user made read-only stays as it is.
    const bool mayWrite = !file.exists || ::access(QFile::encodeName(path).constData(), W_OK) == 0;
    const std::unique_ptr<IniCopy> copy =
        mayWrite && QDir().mkpath(QFileInfo(path).absolutePath()) ? IniCopy::beside(path, file.bytes) : nullptr;
    if (copy) {
        for (auto it = values.constBegin(); it != values.constEnd(); ++it)
            copy->settings()->setValue(it.key(), it.value());
        copy->settings()->sync();
        const QByteArray bytes = copy->written();
        // A format error of the text read is no failure to write: QSettings rewrites what it could parse.
        written = copy->settings()->status() != QSettings::AccessError && !bytes.isEmpty()
            && FW::replaceFile(path, bytes);
        if (written)
            fileValues = copy->values();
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
    const bool changed = stampNow() != stamp;
    if (!changed && !unread)
        return;
    // What was set and not yet written goes out first; then the file is read whatever its stamp.
    if (!pending.isEmpty())
        writeOut();
    stamp = stampNow();
    if (!reload()) {
        unread = true;
        return;
    }
    if (changed)
        qDebug() << "Setting file changed. File:" << path;
    if (unread) {
        // Read at last: completed as init would have done.
        unread = false;
        tellUnknownKeys();
        for (const QString& key : order) {
            if (!held(key) && entries.value(key).def.isValid()) {
                qDebug().nospace() << "Unexist Setting. Key:" << key;
                pending.insert(key, stored(entries.value(key).def));
            }
        }
        if (!pending.isEmpty())
            writeOut();
    }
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
    if (unread || (stamp.exists && stampNow() != stamp))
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
