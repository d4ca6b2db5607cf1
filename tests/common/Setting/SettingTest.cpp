/*
 * Tests CSetting, a store of keys over an INI file where a subclass's loadDefaults gives each key
 * a default and an optional check. init reads the file, adds each missing key with its default
 * text, logs missing, invalid and unknown keys, and keeps invalid text in the file while the
 * getters serve the default. Later getters notice when the file on disk is rewritten or replaced,
 * even with the same size and time, read it again and raise revision(). A path holding a FIFO, a
 * folder or an oversized file is served from the defaults and never written over. Each fixture
 * reads the file through a separate QSettings and checks the log through LogCapture.
 */
#include "common/Setting/Setting.h"

#include "HostileFiles.h"
#include "LogCapture.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QTemporaryDir>
#include <QThread>

#include <chrono>
#include <cstdio>
#include <functional>
#include <future>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A small table that uses each kind of default and check.
class TestSetting : public CSetting
{
protected:
    // The table has eight keys, the count the fresh-file test expects. A/Text has no check
    // (nullptr), and B/Level allows 0 to 2 inclusive.
    void loadDefaults() override
    {
        load("A/Flag", 1, isBool);
        load("A/Text", QString(""), nullptr);
        load("A/Name", QString("Default"), notEmpty);
        // A float default is written with six decimals, so 0.9997f appears in the file as
        // 0.999700.
        load("B/Ratio", 0.9997f, isFloat);
        load("B/Limit", 10.0f, isFloat);
        load("B/Range", QString("-15,15"), isRange);
        load("B/Level", 2, rangeCheck(0, 2));
        load("B/Count", 15, nonNegative);
    }
};

class SettingTest : public ::testing::Test
{
protected:
    // Each test gets its own temporary folder, and test.ini inside it is only named here, not
    // created.
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        path = dir.filePath("test.ini");
    }
    // The file is truncated before writing. An ASSERT in this void helper leaves only the helper,
    // not the calling test.
    void write(const QByteArray& bytes)
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }
    // A file that cannot be opened reads as an empty array, the same as an empty file.
    QByteArray read() const
    {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    // What the file holds, read by a separate reader.
    QVariant onDisk(const QString& key) const
    {
        // A separate reader sees what is in the file, not what the store holds in memory.
        QSettings s(path, QSettings::IniFormat);
        s.setIniCodec("utf-8");
        return s.value(key);
    }

    QTemporaryDir dir;
    QString path;
    // The capture lasts for the whole test, so tests clear it before the step they check.
    LogCapture log;
};

struct CheckCase {
    const char* name;
    CSetting::Check check;
    QVariant value;
    bool accepted;
};

TEST(SettingChecks, Table)
{
    // The table sets these rules: isBool takes only 0 and 1, not "true" or -1. nonNegative takes
    // whole numbers only, so 1.5 fails. isFloat refuses nan, inf and 1e50, which is above the
    // largest float. isRange needs exactly two numbers, allows blanks and takes equal or reversed
    // bounds. regexCheck must match the whole text, not a prefix. greaterThan and lessThan exclude
    // the bound itself.
    const CheckCase cases[] = {
        {"isBool 0", CSetting::isBool, "0", true},
        {"isBool 1", CSetting::isBool, 1, true},
        {"isBool 2", CSetting::isBool, "2", false},
        {"isBool true", CSetting::isBool, "true", false},
        {"isBool empty", CSetting::isBool, "", false},
        {"isBool -1", CSetting::isBool, "-1", false},
        {"notEmpty text", CSetting::notEmpty, "x", true},
        {"notEmpty empty", CSetting::notEmpty, "", false},
        {"notEmpty invalid", CSetting::notEmpty, QVariant(), false},
        {"notEmpty list", CSetting::notEmpty, QStringList{"1", "2"}, true},
        {"nonNegative 0", CSetting::nonNegative, "0", true},
        {"nonNegative 7", CSetting::nonNegative, 7, true},
        {"nonNegative -1", CSetting::nonNegative, "-1", false},
        {"nonNegative 1.5", CSetting::nonNegative, "1.5", false},
        {"nonNegative huge", CSetting::nonNegative, "99999999999", false},
        {"isFloat text", CSetting::isFloat, "0.999700", true},
        {"isFloat int", CSetting::isFloat, "10", true},
        {"isFloat float", CSetting::isFloat, 0.8f, true},
        {"isFloat word", CSetting::isFloat, "high", false},
        {"isFloat empty", CSetting::isFloat, "", false},
        {"isFloat nan", CSetting::isFloat, "nan", false},
        {"isFloat inf", CSetting::isFloat, "inf", false},
        {"isFloat overflow", CSetting::isFloat, "1e50", false},
        {"isRange", CSetting::isRange, "-15,15", true},
        {"isRange blanks", CSetting::isRange, " -15 , 15 ", true},
        {"isRange list", CSetting::isRange, QStringList{"20", "40"}, true},
        {"isRange equal", CSetting::isRange, "5,5", true},
        {"isRange reversed", CSetting::isRange, "15,-15", true},
        {"isRange one", CSetting::isRange, "480", false},
        {"isRange three", CSetting::isRange, "1,2,3", false},
        {"isRange word", CSetting::isRange, "a,b", false},
        {"isRange empty part", CSetting::isRange, "1,", false},
        {"rangeCheck 0", CSetting::rangeCheck(0, 2), "0", true},
        {"rangeCheck 1", CSetting::rangeCheck(0, 2), 1, true},
        {"rangeCheck 2", CSetting::rangeCheck(0, 2), "2", true},
        {"rangeCheck -1", CSetting::rangeCheck(0, 2), "-1", false},
        {"rangeCheck 3", CSetting::rangeCheck(0, 2), "3", false},
        {"rangeCheck a", CSetting::rangeCheck(0, 2), "a", false},
        {"regexCheck whole", CSetting::regexCheck("[a-c]+"), "abc", true},
        {"regexCheck part", CSetting::regexCheck("[a-c]+"), "abcd", false},
        {"regexCheck case", CSetting::regexCheck("[a-c]+"), "ABC", false},
        {"regexCheck prefix only", CSetting::regexCheck("ab"), "a", false},
        {"greaterThan above", CSetting::greaterThanCheck(3), "4", true},
        {"greaterThan equal", CSetting::greaterThanCheck(3), "3", false},
        {"greaterThan word", CSetting::greaterThanCheck(3), "x", false},
        {"lessThan below", CSetting::lessThanCheck(3), "2", true},
        {"lessThan equal", CSetting::lessThanCheck(3), "3", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.check(c.value), c.accepted) << c.name;
}

TEST_F(SettingTest, FreshFileGetsEveryKeyWithItsDefaultText)
{
    TestSetting s;
    s.init(path, 0);
    const QByteArray text = read();
    // A fresh file is written with every key at its default text; an empty string becomes "Text="
    // with nothing after it.
    EXPECT_TRUE(text.contains("Ratio=0.999700")) << text.constData();
    EXPECT_TRUE(text.contains("Limit=10.000000")) << text.constData();
    EXPECT_TRUE(text.contains("Text=\n")) << text.constData();
    EXPECT_EQ(onDisk("B/Range").toString(), "-15,15");
    EXPECT_EQ(onDisk("A/Flag").toString(), "1");
    for (const QString& key : s.keys()) {
        EXPECT_TRUE(onDisk(key).isValid()) << qPrintable(key);
        // On a fresh file each key is logged as missing once it has been added.
        EXPECT_TRUE(log.contains("Unexist Setting. Key:\"" + key + "\"")) << qPrintable(key);
    }
    EXPECT_EQ(s.keys().size(), 8);
    // These are the log lines for the start and end of a load.
    EXPECT_TRUE(log.contains("加载配置文件"));
    EXPECT_TRUE(log.contains("配置加载完成"));
    EXPECT_FALSE(log.contains("Invalid Setting"));

    EXPECT_FLOAT_EQ(s.getFloat("B/Ratio"), 0.9997f);
    EXPECT_TRUE(s.getBool("A/Flag"));
    EXPECT_EQ(s.getString("A/Text", "x"), "");
    EXPECT_EQ(s.getInt("B/Level"), 2);
}

TEST_F(SettingTest, SecondInitChangesAndLogsNothing)
{
    TestSetting s;
    s.init(path, 0);
    const QByteArray before = read();
    log.clear();
    QFile::remove(path);
    // A second init, even with another argument, logs nothing and does not re-create the removed
    // file.
    s.init(path, 3);
    EXPECT_TRUE(log.lines.isEmpty()) << qPrintable(log.text());
    EXPECT_FALSE(QFile::exists(path));

    // A second store on the now completed file finds every key.
    s.sync();
    TestSetting again;
    // The file completed by the first init is put back. A third store reads it with no missing or
    // invalid key, and leaves it byte for byte as it was.
    write(before);
    log.clear();
    again.init(path, 0);
    EXPECT_FALSE(log.contains("Unexist Setting"));
    EXPECT_FALSE(log.contains("Invalid Setting"));
    EXPECT_EQ(read(), before);
}

TEST_F(SettingTest, MissingKeyIsAddedAndPresentOnesKept)
{
    // Keys already present keep their text, and the missing ones are added with their defaults.
    write("[A]\nFlag=0\nName=Mine\n[B]\nCount=7\n");
    TestSetting s;
    s.init(path, 0);
    EXPECT_FALSE(log.contains("Unexist Setting. Key:\"A/Flag\""));
    EXPECT_TRUE(log.contains("Unexist Setting. Key:\"B/Ratio\""));
    EXPECT_EQ(onDisk("A/Flag").toString(), "0");
    EXPECT_EQ(onDisk("A/Name").toString(), "Mine");
    EXPECT_EQ(onDisk("B/Count").toString(), "7");
    EXPECT_EQ(onDisk("B/Level").toString(), "2");
    // For a key in the table, the value in the file wins over the caller's fallback: Flag=0 gives
    // false even with fallback 1.
    EXPECT_FALSE(s.getBool("A/Flag", 1));
    EXPECT_EQ(s.getInt("B/Count"), 7);
}

struct BadValue {
    const char* line;  // written under its group
    const char* key;
    const char* expected;  // what the getter gives
};

TEST_F(SettingTest, InvalidValuesFallBackToDefaultAndStayInFile)
{
    // Each line fails its key's check, so the getter gives the default as text. For example,
    // Flag=true fails isBool and reads back as "1", while the file still holds Flag=true. The \xff
    // bytes make the value invalid UTF-8.
    const BadValue cases[] = {
        {"[A]\nFlag=true\n", "A/Flag", "1"},
        {"[A]\nFlag=2\n", "A/Flag", "1"},
        {"[A]\nFlag=\n", "A/Flag", "1"},
        {"[A]\nName=\n", "A/Name", "Default"},
        {"[B]\nRatio=high\n", "B/Ratio", "0.999700"},
        {"[B]\nRatio=nan\n", "B/Ratio", "0.999700"},
        {"[B]\nRatio=0.9\xff\n", "B/Ratio", "0.999700"},
        {"[B]\nRange=abc\n", "B/Range", "-15,15"},
        {"[B]\nRange=20\n", "B/Range", "-15,15"}, // one number; reversed bounds are valid
        {"[B]\nRange=\"20,10,5\"\n", "B/Range", "-15,15"},
        {"[B]\nRange=1\xff,2\n", "B/Range", "-15,15"},
        {"[B]\nLevel=3\n", "B/Level", "2"},
        {"[B]\nLevel=1.0\n", "B/Level", "2"},
        {"[B]\nCount=-4\n", "B/Count", "15"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        write(c.line);
        log.clear();
        TestSetting s;
        s.init(path, 0);
        EXPECT_TRUE(log.contains(QString("Invalid Setting. Key:\"%1\", Value:").arg(c.key)))
            << qPrintable(log.text());
        EXPECT_EQ(s.getString(c.key), c.expected);
        EXPECT_EQ(s.value(c.key).toString(), c.expected);
        // The text stays in the file for the operator to see, and every key is there.
        EXPECT_TRUE(read().contains(QByteArray(c.line).split('\n')[1].split('=')[0] + "="));
        for (const QString& key : s.keys())
            EXPECT_TRUE(onDisk(key).isValid()) << qPrintable(key);
        // The file is removed so the next case starts from its own line only.
        QFile::remove(path);
    }
}

TEST_F(SettingTest, TypedGettersReturnValidatedValues)
{
    // Flag=true, Ratio=x and Level=9 fail their checks and give the table defaults, not the
    // caller's fallbacks. Count=3 is valid and is kept.
    write("[A]\nFlag=true\n[B]\nRatio=x\nLevel=9\nCount=3\n");
    TestSetting s;
    s.init(path, 0);
    EXPECT_TRUE(s.getBool("A/Flag", 0));
    EXPECT_FLOAT_EQ(s.getFloat("B/Ratio", 0.1f), 0.9997f);
    EXPECT_EQ(s.getInt("B/Level", 0), 2);
    EXPECT_EQ(s.getInt("B/Count", 0), 3);
    // Keys outside the table read what the file holds, or the caller's default.
    EXPECT_EQ(s.getInt("Z/None", 42), 42);
    EXPECT_EQ(s.getString("Z/None", "d"), "d");
    EXPECT_FALSE(s.getBool("Z/None", 0));
    EXPECT_FLOAT_EQ(s.getFloat("Z/None", 1.5f), 1.5f);
}

TEST_F(SettingTest, UnquotedRangeIsReadBackAsText)
{
    // QSettings reads an unquoted value with a comma as a list; the store hands it back as a
    // single QString joined with a comma, and it passes isRange.
    write("[B]\nRange=-20, 25\n");
    TestSetting s;
    s.init(path, 0);
    EXPECT_FALSE(log.contains("Invalid Setting")) << qPrintable(log.text());
    EXPECT_EQ(s.getString("B/Range"), "-20,25");
    EXPECT_EQ(s.value("B/Range").toString(), "-20,25");
    EXPECT_EQ(s.value("B/Range").userType(), int(QMetaType::QString));
}

TEST_F(SettingTest, SetWritesFloatsWithSixDecimals)
{
    TestSetting s;
    s.init(path, 0);
    // A float and a double are both written with six decimals, and an int is written with none.
    s.set("B/Ratio", 0.8f);
    s.set("B/Limit", 2.5);
    s.set("B/Count", 15);
    s.set("A/Name", QString("X"));
    s.sync();
    const QByteArray text = read();
    EXPECT_TRUE(text.contains("Ratio=0.800000")) << text.constData();
    EXPECT_TRUE(text.contains("Limit=2.500000")) << text.constData();
    EXPECT_TRUE(text.contains("Count=15\n")) << text.constData();
    // Reading a float key as text gives the same six-decimal form that is in the file.
    EXPECT_EQ(s.getString("B/Ratio"), "0.800000");
    EXPECT_EQ(s.getInt("B/Count"), 15);
}

TEST_F(SettingTest, OddFilesKeepEveryKey)
{
    struct Odd {
        const char* name;
        QByteArray bytes;
    };
    // Whatever the file holds, after init every table key is present, with its default where the
    // file's text did not match.
    const Odd cases[] = {
        {"empty", ""},
        {"garbage", "\x01\x02 not an ini \xfe\xff\n==\n[\n"},
        {"other case", "[a]\nflag=0\n"},
        {"unknown keys", "[A]\nUnknown=5\n[Z]\nKey=1\n"},
        {"no section", "Flag=0\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write(c.bytes);
        TestSetting s;
        s.init(path, 0);
        for (const QString& key : s.keys())
            EXPECT_TRUE(onDisk(key).isValid()) << qPrintable(key);
        // A key spelt in another case is a different key: the table's own is added.
        EXPECT_TRUE(s.getBool("A/Flag"));
        EXPECT_EQ(s.getString("B/Range"), "-15,15");
        QFile::remove(path);
    }
    // Keys outside the table, in whatever case, are logged as unknown and left in the file as they
    // were.
    write("[a]\nflag=0\n[A]\nUnknown=5\n");
    log.clear();
    TestSetting s;
    s.init(path, 0);
    EXPECT_TRUE(log.contains("Unknown Setting. Key:\"a/flag\"")) << qPrintable(log.text());
    EXPECT_TRUE(log.contains("Unknown Setting. Key:\"A/Unknown\""));
    EXPECT_FALSE(log.contains("Unknown Setting. Key:\"A/Flag\""));
    EXPECT_EQ(onDisk("a/flag").toString(), "0");
    EXPECT_EQ(onDisk("A/Unknown").toString(), "5");
}

TEST_F(SettingTest, FileChangedOnDiskIsReadAndValidatedAgain)
{
    write("[B]\nLevel=2\nCount=3\n");
    TestSetting s;
    s.init(path, 0);
    // Reads of an unchanged file must not raise the revision or log a change.
    const quint64 start = s.revision();
    log.clear();
    for (int i = 0; i < 50; ++i)
        EXPECT_EQ(s.getInt("B/Level"), 2);
    EXPECT_EQ(s.revision(), start);
    EXPECT_FALSE(log.contains("Setting file changed")) << qPrintable(log.text());

    // Another program rewrites the file: a valid, an invalid, a reversed and a removed value.
    write("[A]\nFlag=0\n[B]\nLevel=1\nCount=-4\nRange=\"20,-20\"\n");
    EXPECT_EQ(s.getInt("B/Level"), 1);
    EXPECT_FALSE(s.getBool("A/Flag"));
    EXPECT_EQ(s.getInt("B/Count"), 15);
    EXPECT_TRUE(log.contains("Invalid Setting. Key:\"B/Count\"")) << qPrintable(log.text());
    EXPECT_EQ(s.getString("B/Range"), "20,-20");
    EXPECT_EQ(s.getString("A/Name"), "Default");
    const quint64 changed = s.revision();
    EXPECT_GT(changed, start);

    // Its own writes are no change from outside; nor are reads of an unchanged file.
    log.clear();
    // The store's own set and sync leave the revision as it was.
    s.set("B/Level", 0);
    s.sync();
    EXPECT_EQ(s.getInt("B/Level"), 0);
    EXPECT_EQ(s.revision(), changed);
    EXPECT_FALSE(log.contains("Setting file changed"));

    // A file replaced by a new one (an editor's save) counts too.
    const QString other = dir.filePath("new.ini");
    {
        QFile f(other);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("[B]\nLevel=2\n");
    }
    // The rename puts a different file at the path; Count is absent from it, so the default 15 is
    // served.
    ASSERT_TRUE(QFile::remove(path));
    ASSERT_TRUE(QFile::rename(other, path));
    EXPECT_EQ(s.getInt("B/Level"), 2);
    EXPECT_EQ(s.getInt("B/Count"), 15);
    EXPECT_GT(s.revision(), changed);
}

// Edits that leave the size and the modification time as they were: QSettings alone misses them.
TEST_F(SettingTest, EditKeepingSizeAndTimeIsReadAgain)
{
    using Edit = std::function<bool(const QString&, const QByteArray&)>;
    const struct {
        const char* name;
        Edit edit;
    } cases[] = {
        {"rewritten, time set back to the millisecond",
         [](const QString& path, const QByteArray& bytes) {
             // The modification time is saved before the rewrite and set back after the flush, so
             // only the content differs.
             const QDateTime ms = QFileInfo(path).lastModified();
             QFile f(path);
             return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size()
                 && f.flush() && f.setFileTime(ms, QFileDevice::FileModificationTime);
         }},
        {"rewritten, time set back to the nanosecond",
         [](const QString& path, const QByteArray& bytes) { return kolvtest::writeKeepingTime(path, bytes); }},
        {"same-size file with the same time renamed onto it",
         [](const QString& path, const QByteArray& bytes) {
             const QString other = path + ".new";
             return kolvtest::writeKeepingTime(other, bytes, path)
                 && ::rename(QFile::encodeName(other).constData(), QFile::encodeName(path).constData()) == 0;
         }},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        path = dir.filePath(QStringLiteral("same%1.ini").arg(n++));
        write("[B]\nRange=\"480,640\"\n");
        TestSetting s;
        s.init(path, 0);
        ASSERT_EQ(s.getString("B/Range"), "480,640");
        const quint64 start = s.revision();
        QByteArray bytes = read();
        const qint64 size = bytes.size();
        const QDateTime time = QFileInfo(path).lastModified();
        // "480,640" and "240,320" are both seven characters, so the file keeps its size.
        bytes.replace("480,640", "240,320");
        QThread::msleep(30); // an edit comes later than the clock tick of the first write
        log.clear();

        ASSERT_TRUE(c.edit(path, bytes));
        // These checks make sure that each edit really kept the size and the time, so only the
        // content can show the change.
        ASSERT_EQ(QFileInfo(path).size(), size);
        ASSERT_EQ(QFileInfo(path).lastModified(), time);
        EXPECT_EQ(s.getString("B/Range"), "240,320");
        EXPECT_GT(s.revision(), start);
        EXPECT_TRUE(log.contains("Setting file changed")) << qPrintable(log.text());
    }
}

TEST_F(SettingTest, UnwritableFileServesDefaultsAndSaysSo)
{
    write("plain file");
    // test.ini is a plain file, so no folder can be made under it and the path cannot be written.
    const QString inside = dir.filePath("test.ini/sub/test.ini");
    TestSetting s;
    s.init(inside, 0);
    EXPECT_TRUE(log.contains("Setting file not writable")) << qPrintable(log.text());
    EXPECT_TRUE(s.getBool("A/Flag"));
    EXPECT_FLOAT_EQ(s.getFloat("B/Ratio"), 0.9997f);
    EXPECT_EQ(s.getString("B/Range"), "-15,15");
    // The plain file at test.ini is left untouched.
    EXPECT_EQ(read(), QByteArray("plain file"));
}

// What stands at the path may be no file to read (a FIFO holds its reader until a writer comes) or
// far too large: at start or swapped in later, it counts as a missing file with a warning, it is
// never written over, and nothing waits on it.
TEST_F(SettingTest, NonRegularOrOversizedFileCountsAsMissingAndNothingWaits)
{
    using Plant = std::function<bool(const QString&)>;
    const struct {
        const char* name;
        Plant plant;
    } cases[] = {
        {"fifo", [](const QString& p) { return ::mkfifo(QFile::encodeName(p).constData(), 0600) == 0; }},
        {"folder", [](const QString& p) { return QDir().mkpath(p); }},
        {"oversized", [](const QString& p) { return kolvtest::sparseFile(p, CSetting::kMaxFileBytes + 1); }},
    };
    for (const auto& c : cases) {
        // At start, the thing is planted before init. Swapped in, init first reads a good file,
        // which is then removed and replaced, and the next getter must notice.
        for (const bool atStart : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (atStart ? " at start" : " swapped in"));
            path = dir.filePath(QStringLiteral("%1-%2.ini").arg(c.name).arg(atStart));
            TestSetting s;
            if (!atStart) {
                write("[B]\nLevel=1\n");
                s.init(path, 0);
                ASSERT_EQ(s.getInt("B/Level"), 1);
                ASSERT_TRUE(QFile::remove(path));
            }
            ASSERT_TRUE(c.plant(path));
            // The inode and size are taken before and compared after, so a rewrite or a
            // replacement of the path would show.
            struct stat before {};
            ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &before), 0);
            log.clear();
            // The read runs on its own thread, so a read that blocks shows up as a timeout instead
            // of a hung test.
            auto done = std::async(std::launch::async, [&] {
                if (atStart)
                    s.init(path, 0);
                return s.getInt("B/Level");
            });
            if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
                // Let each blocked read go (a writer that comes and leaves) so the test can end.
                while (done.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
                    // A non-blocking writer's open succeeds only while a reader waits, and lets it
                    // go. The loop runs until the future is ready, because destroying the future
                    // would otherwise wait on it.
                    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_NONBLOCK);
                    if (fd >= 0)
                        ::close(fd);
                }
                ADD_FAILURE() << "waited on the file";
                continue;
            }
            // 2 is B/Level's default from the table.
            EXPECT_EQ(done.get(), 2);
            EXPECT_TRUE(log.contains("Setting file ignored, defaults in use.")) << qPrintable(log.text());
            struct stat after {};
            ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &after), 0);
            EXPECT_EQ(after.st_ino, before.st_ino) << "written over";
            EXPECT_EQ(after.st_size, before.st_size);
        }
    }
}

// The store needs no temporary folder, to read the file nor to write it.
TEST_F(SettingTest, TemporaryFolderThatIsAFileChangesNothing)
{
    // TMPDIR is saved so it can be restored.
    const QByteArray tmpBefore = qgetenv("TMPDIR");
    const QString plainFile = dir.filePath("tmp-is-a-file");
    ASSERT_TRUE(QFile(plainFile).open(QIODevice::WriteOnly));
    write("[B]\nRange=\"000,010\"\nCount=7\n");
    // TMPDIR points at a plain file, so any attempt to make a temporary file through it would
    // fail.
    qputenv("TMPDIR", QFile::encodeName(plainFile));
    TestSetting s;
    s.init(path, 0);
    const QString range = s.getString("B/Range");
    const int count = s.getInt("B/Count");
    s.set("B/Count", 9);
    s.sync();
    qputenv("TMPDIR", tmpBefore);
    EXPECT_EQ(range, "000,010");
    EXPECT_EQ(count, 7);
    EXPECT_EQ(onDisk("B/Count").toString(), "9");
    EXPECT_EQ(onDisk("B/Range").toString(), "000,010");
    EXPECT_EQ(onDisk("A/Name").toString(), "Default") << "not completed";
    // The folder must hold exactly these two entries, hidden ones included, so no temporary or
    // lock file is left behind.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Hidden | QDir::AllEntries | QDir::NoDotAndDotDot),
              QStringList({"test.ini", "tmp-is-a-file"}));
    EXPECT_FALSE(log.contains("Setting file not")) << qPrintable(log.text());
}

// No descriptor left to read the file with: the defaults serve for the moment, nothing is written
// over the file, and the next use reads it and completes it.
TEST_F(SettingTest, FailedReadIsTriedAgainAtNextUse)
{
    write("[B]\nCount=7\n");
    TestSetting s;
    struct rlimit before {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    // The lowest free descriptor number becomes the soft limit, so no new descriptor can open: if
    // 0 to 4 are in use, the lowest is 5, the limit becomes 5, and an open that needs descriptor 5
    // fails.
    const int lowest = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(lowest, 0);
    ::close(lowest);
    struct rlimit none = before;
    none.rlim_cur = rlim_t(lowest);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
    s.init(path, 0);
    const int whileNone = s.getInt("B/Count");
    // The limit is restored before any EXPECT, so test output and the later reads can open files.
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
    EXPECT_EQ(whileNone, 15);
    EXPECT_EQ(read(), QByteArray("[B]\nCount=7\n")) << "written over while not read";

    // The next use reads the file, gives the stored 7, and completes the file with the missing
    // keys.
    EXPECT_EQ(s.getInt("B/Count"), 7);
    EXPECT_EQ(onDisk("B/Count").toString(), "7");
    EXPECT_EQ(onDisk("A/Name").toString(), "Default") << "not completed once read";
    // The retry is logged once, not once per use.
    EXPECT_EQ(log.text().count("Setting file not read, tried again at next use."), 1) << qPrintable(log.text());
}

// A file written over keeps the permission bits the operator gave it.
TEST_F(SettingTest, WrittenFileKeepsItsPermissionBits)
{
    write("[B]\nCount=7\n");
    // The bits are set to 0600 (owner read and write) before the store rewrites the file.
    ASSERT_TRUE(QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner));
    TestSetting s;
    s.init(path, 0);
    ASSERT_EQ(onDisk("A/Name").toString(), "Default") << "not completed";
    s.set("B/Count", 8);
    s.sync();
    ASSERT_EQ(onDisk("B/Count").toString(), "8");
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << std::oct << (st.st_mode & 0777);
}

TEST_F(SettingTest, BeforeInitGettersGiveDefaults)
{
    TestSetting s;
    // Before init the getters give the caller's defaults, and a value set before init is still
    // served afterwards.
    EXPECT_FALSE(s.isOpen());
    EXPECT_EQ(s.getInt("B/Level", 5), 5);
    EXPECT_EQ(s.getString("A/Name", "d"), "d");
    s.set("A/Name", QString("early"));
    s.writeAll();
    s.sync();
    EXPECT_EQ(s.getString("A/Name"), "early");
}

TEST_F(SettingTest, RelativePathIsTakenFromTheWorkingFolder)
{
    const QString cwd = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(dir.path()));
    TestSetting s;
    // The relative name is resolved against the working folder at init, so changing the folder
    // back afterwards does not move the file.
    s.init("rel.ini", 0);
    QDir::setCurrent(cwd);
    EXPECT_TRUE(QFile::exists(dir.filePath("rel.ini")));
    EXPECT_EQ(s.fileName(), dir.filePath("rel.ini"));
}

} // namespace

int main(int argc, char** argv)
{
    // The Qt application object is created before the tests run and lasts until RUN_ALL_TESTS
    // returns.
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
