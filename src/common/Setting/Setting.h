#pragma once

#include <QHash>
#include <QMap>
#include <QRecursiveMutex>
#include <QString>
#include <QVariant>

#include <functional>

// Settings store over one UTF-8 ini file: a subclass registers its key table
// (default and check per key) in loadDefaults(); init() opens the file and
// completes it with every missing key. Getters return the validated value; a file
// changed on disk since it was last read is read and validated again first.
// The file is read only through the one regular-file reader, never by Qt itself: what
// is no regular file or holds more than kMaxFileBytes counts as a missing file (the
// defaults, with a warning) and is never written over, and nothing ever waits on it.
// It is parsed from memory, needing no temporary folder; a read that fails for the moment
// (no descriptor left, an I/O error) is tried again at the next use.
// Writes replace the file, never following a link. Safe to read from several threads.
class CSetting
{
public:
    using Check = std::function<bool(const QVariant&)>;

    // Far above any real settings file (kolv.ini holds about 4 KiB).
    static constexpr qint64 kMaxFileBytes = 1 << 20;

    CSetting();
    virtual ~CSetting();

    CSetting(const CSetting&) = delete;
    CSetting& operator=(const CSetting&) = delete;

    // Writes the values of preset n; the base version does nothing.
    virtual void preset(int n);

    // Opens and completes the file once; a second call does nothing.
    // A relative path is taken relative to the working folder.
    void init(const QString& path, int presetNo = 0);

    // Registers the key table without any file: getters give the defaults. Nothing after init.
    void useDefaults();

    // Stores a value in the cache and the file object (on disk at the next sync).
    // Floats and doubles become text with exactly 6 decimals.
    void set(const QString& key, const QVariant& v);

    // Registered keys give their validated value; other keys what the file holds,
    // or def. A list that Qt read from an unquoted "a,b" comes back as "a,b".
    QVariant value(const QString& key, const QVariant& def = QVariant()) const;
    bool getBool(const QString& key, int def = 0) const;
    QString getString(const QString& key, const QString& def = QString()) const;
    int getInt(const QString& key, int def = 0) const;
    float getFloat(const QString& key, float def = 0.0f) const;

    void writeAll();
    void sync();
    void print() const;

    bool isOpen() const;
    // Absolute path of the open file; empty before init.
    QString fileName() const;
    // Registered keys in registration order.
    QStringList keys() const;
    bool isRegistered(const QString& key) const;
    // Rises each time the file is read again after a change on disk; 0 before init.
    quint64 revision() const;
    // Default of a registered key, as stored (floats as text with 6 decimals).
    QVariant defaultValue(const QString& key) const;

    // Checks.
    static bool isBool(const QVariant& v);
    static bool notEmpty(const QVariant& v);
    static bool nonNegative(const QVariant& v);
    static bool isFloat(const QVariant& v);   // finite single-precision float
    static bool isRange(const QVariant& v);   // two integers "a,b", in either order
    static Check rangeCheck(int min, int max);
    static Check regexCheck(const QString& pattern);
    static Check greaterThanCheck(int n);
    static Check lessThanCheck(int n);

    // "a,b" from a list that Qt read out of an unquoted value; anything else unchanged.
    static QVariant normalized(const QVariant& v);

protected:
    // Registers every key of the subclass's table through load(), in table order.
    virtual void loadDefaults() = 0;
    void load(const QString& key, const QVariant& def, const Check& check = Check());

    // Raw value that the file holds as last read, or as set since (normalized), or def.
    QVariant fileValue(const QString& key, const QVariant& def = QVariant()) const;

    mutable QHash<QString, QVariant> values;

private:
    struct Entry {
        QVariant def;
        Check check;
    };
    // What identifies one version of the file on disk.
    struct Stamp {
        bool exists = false;
        qint64 size = -1;
        qint64 mtimeNs = -1;
        qint64 ctimeNs = -1; // an editor may put the modification time back; nobody can the change time
        quint64 inode = 0;
        bool operator==(const Stamp& o) const
        {
            return exists == o.exists && size == o.size && mtimeNs == o.mtimeNs && ctimeNs == o.ctimeNs
                && inode == o.inode;
        }
        bool operator!=(const Stamp& o) const { return !(*this == o); }
    };
    Stamp stampNow() const;
    // Reads the file again when it changed on disk since it was last read.
    void refresh() const;
    // The file as it is now, read through the one regular-file reader; a file refused is logged.
    // False when it could not be read for now (what was read before stays): read again at next use.
    bool reload() const;
    // Logs the keys the file holds that no one registered.
    void tellUnknownKeys() const;
    // Puts the values set since the last write onto the file as it is now and replaces the file
    // with the result; false (logged, the values set stay in the cache only) when not written.
    bool writeOut() const;
    // Whether the file as last read, or a value set since, holds the key.
    bool held(const QString& key) const;
    // The file's value of a registered key, or its default when absent or failing its check.
    QVariant validated(const QString& key, const Entry& entry) const;

    QStringList order;
    QHash<QString, Entry> entries;
    mutable QRecursiveMutex mutex;
    bool opened = false;
    QString path; // absolute, from init
    mutable Stamp stamp;
    // The last read failed: the next use reads again, and missing keys wait to be added until then.
    mutable bool unread = false;
    // Why the last read failed; empty after a read.
    mutable QString failure;
    mutable quint64 rev = 0;
    // The file's keys and values as last read or written.
    mutable QMap<QString, QVariant> fileValues;
    // Values set and not yet written.
    mutable QMap<QString, QVariant> pending;
};
