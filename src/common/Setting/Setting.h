#pragma once

#include <QHash>
#include <QString>
#include <QVariant>

#include <functional>
#include <memory>

class QSettings;

// Settings store over one UTF-8 ini file: a subclass registers its key table
// (default and check per key) in loadDefaults(); init() opens the file and
// completes it with every missing key. Getters return the validated value.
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

    // Checks.
    static bool isBool(const QVariant& v);
    static bool notEmpty(const QVariant& v);
    static bool nonNegative(const QVariant& v);
    static bool isFloat(const QVariant& v);   // finite single-precision float
    static bool isRange(const QVariant& v);   // "min,max", two integers, min <= max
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

    // Raw value that the file object holds (normalized), or def.
    QVariant fileValue(const QString& key, const QVariant& def = QVariant()) const;

    std::unique_ptr<QSettings> settings;
    QHash<QString, QVariant> values;

private:
    QStringList order;
};
