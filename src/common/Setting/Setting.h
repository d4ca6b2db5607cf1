#pragma once

#include <QHash>
#include <QRecursiveMutex>
#include <QString>
#include <QVariant>

#include <functional>
#include <memory>

class QSettings;

// Settings store over one UTF-8 ini file: a subclass registers its key table
// (default and check per key) in loadDefaults(); init() opens the file and
// completes it with every missing key. Getters return the validated value; a file
// changed on disk since it was last read is read and validated again first.
// Safe to read from several threads.
class CSetting
{
public:
    using Check = std::function<bool(const QVariant&)>;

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

    // Raw value that the file holds as last read (normalized), or def.
    QVariant fileValue(const QString& key, const QVariant& def = QVariant()) const;

    std::unique_ptr<QSettings> settings;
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
    // What reads go through: the file as last read again, else the file object.
    const QSettings& source() const;
    // The file's value of a registered key, or its default when absent or failing its check.
    QVariant validated(const QString& key, const Entry& entry) const;

    QStringList order;
    QHash<QString, Entry> entries;
    mutable QRecursiveMutex mutex;
    mutable Stamp stamp;
    mutable quint64 rev = 0;
    // The file as read again after a change on disk; null while the file object is current.
    mutable std::unique_ptr<QSettings> reread;
    // Values set and not yet synced.
    mutable bool unsaved = false;
};
