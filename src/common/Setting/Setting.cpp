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

#include <cmath>

#include <sys/stat.h>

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

// The file read anew through a private copy: QSettings keeps one parsed file per path for the whole
// process and reads it again only when its size or millisecond time differ. Null without a temp folder.
std::unique_ptr<QSettings> readCopy(const QString& path)
{
    QTemporaryFile copy(QDir(QDir::tempPath()).filePath(QStringLiteral("setting-XXXXXX.ini")));
    if (!copy.open())
        return nullptr;
    QFile file(path);
    if (file.open(QIODevice::ReadOnly)) { // one that cannot be read counts as empty
        const QByteArray bytes = file.readAll();
        if (copy.write(bytes) != bytes.size() || !copy.flush())
            return nullptr;
    }
    auto out = std::make_unique<QSettings>(copy.fileName(), QSettings::IniFormat);
    out->setIniCodec("utf-8");
    // Read at construction; the copy goes when this returns.
    return out;
}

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

void CSetting::init(const QString& path, int presetNo)
{
    QMutexLocker locker(&mutex);
    if (settings)
        return;
    settings = std::make_unique<QSettings>(path, QSettings::IniFormat);
    settings->setIniCodec("utf-8");
    qDebug() << "加载配置文件" << QFileInfo(path).absoluteFilePath();
    if (settings->status() != QSettings::NoError)
        qWarning() << "Setting file unreadable. File:" << QFileInfo(path).absoluteFilePath()
                   << "status:" << settings->status();
    loadDefaults();
    // A misspelt or differently cased key is not read; tell the operator who edited it.
    const QStringList held = settings->allKeys();
    for (const QString& key : held)
        if (!values.contains(key))
            qWarning().nospace() << "Unknown Setting. Key:" << key;
    if (presetNo > 0)
        preset(presetNo);
    sync();
    qDebug() << "配置加载完成";
}

void CSetting::useDefaults()
{
    QMutexLocker locker(&mutex);
    if (!settings)
        loadDefaults();
}

void CSetting::load(const QString& key, const QVariant& def, const Check& check)
{
    QMutexLocker locker(&mutex);
    if (!order.contains(key))
        order.append(key);
    entries.insert(key, Entry{def, check});
    if (!settings) {
        values.insert(key, stored(def));
        return;
    }
    const bool held = settings && source().contains(key);
    if (held || !def.isValid()) {
        values.insert(key, validated(key, entries.value(key)));
        return;
    }
    qDebug().nospace() << "Unexist Setting. Key:" << key;
    set(key, def);
}

QVariant CSetting::validated(const QString& key, const Entry& entry) const
{
    const bool held = settings && source().contains(key);
    if (!held && entry.def.isValid())
        return stored(entry.def); // removed from the file since: its default, as init would write it
    QVariant v = held ? fileValue(key) : entry.def;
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
    if (!settings || ::stat(QFile::encodeName(settings->fileName()).constData(), &st) != 0)
        return now;
    now.exists = true;
    now.size = st.st_size;
    now.mtimeNs = qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    now.ctimeNs = qint64(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    now.inode = st.st_ino;
    return now;
}

void CSetting::refresh() const
{
    if (!settings)
        return;
    const Stamp now = stampNow();
    if (now == stamp)
        return;
    // What was set and not yet written goes out first; then the file is read whatever its stamp.
    settings->sync();
    unsaved = false;
    stamp = stampNow();
    reread = readCopy(settings->fileName());
    if (!reread)
        qWarning() << "Setting file not read again (no temporary folder). File:" << settings->fileName();
    qDebug() << "Setting file changed. File:" << settings->fileName();
    for (const QString& key : order)
        values.insert(key, validated(key, entries.value(key)));
    ++rev;
}

void CSetting::set(const QString& key, const QVariant& v)
{
    QMutexLocker locker(&mutex);
    const QVariant out = stored(v);
    values.insert(key, out);
    if (settings) {
        settings->setValue(key, out);
        unsaved = true;
    }
}

const QSettings& CSetting::source() const
{
    return reread ? *reread : *settings;
}

QVariant CSetting::fileValue(const QString& key, const QVariant& def) const
{
    QMutexLocker locker(&mutex);
    if (!settings)
        return def;
    return normalized(source().value(key, def));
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
    if (!settings)
        return;
    for (const QString& key : qAsConst(order))
        settings->setValue(key, values.value(key));
    unsaved = true;
}

void CSetting::sync()
{
    QMutexLocker locker(&mutex);
    if (!settings)
        return;
    // Changes made on disk meanwhile are merged by QSettings; read them like refresh() does.
    if (stamp.exists && stampNow() != stamp) {
        refresh();
    } else {
        settings->sync();
        stamp = stampNow();
        // Its own writes are on disk as the file object holds them.
        if (unsaved)
            reread.reset();
        unsaved = false;
    }
    // A file that cannot be written keeps the cached values in use; say so once per sync.
    if (settings->status() == QSettings::AccessError)
        qWarning() << "Setting file not writable. File:" << settings->fileName();
}

void CSetting::print() const
{
    QMutexLocker locker(&mutex);
    for (const QString& key : order)
        qDebug() << key << values.value(key);
}

bool CSetting::isOpen() const
{
    return settings != nullptr;
}

QString CSetting::fileName() const
{
    return settings ? settings->fileName() : QString();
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
