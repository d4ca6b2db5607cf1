// Clean-up of stale day folders in the cache folder.

#include "StartupUtil.h"
#include "Startup.h"

#include "LogCapture.h"

#include <QDir>
#include <QMap>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// An entry's existence as itself (a dangling or removed link is not followed).
bool entryExists(const QString &path)
{
    // QFileInfo::exists follows a link, so a link whose target is gone would read as absent; the
    // isSymLink test lets the link's own presence count, and an entry reads as absent only when
    // neither test holds.
    return QFileInfo(path).exists() || QFileInfo(path).isSymLink();
}

// Each test gets a fresh temporary tree with a cache folder at root/cache and a sibling outside
// folder for link targets; LogCapture collects the log lines the clean-up writes while the fixture
// lives.
class StartupCacheCleanUp : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(tmp.isValid());
        cache = tmp.path() + QStringLiteral("/root/cache");
        outside = tmp.path() + QStringLiteral("/outside");
        // mkpath creates root and cache together; outside is made only when outsideFolder first
        // needs it.
        ASSERT_TRUE(QDir().mkpath(cache));
    }

    // A folder outside the cache with a file in it, dated `days` ago.
    QString outsideFolder(const QString &name, int days)
    {
        const QString path = outside + QLatin1Char('/') + name;
        // EXPECT rather than ASSERT because gtest's ASSERT macros need a function returning void,
        // and this one returns the path.
        EXPECT_TRUE(QDir().mkpath(path));
        EXPECT_TRUE(writeFile(path + QStringLiteral("/keep.txt"), "keep"));
        // The folder's time is set after keep.txt is written, because creating a file inside a
        // folder updates the folder's modification time.
        EXPECT_TRUE(setOwnTime(path, ago(days)));
        return path;
    }

    // A negative count gives a time in the future, as the "future" case uses with -2.
    static QDateTime ago(int days) { return QDateTime::currentDateTime().addDays(-days); }

    QTemporaryDir tmp;
    QString cache;
    QString outside;
    LogCapture log;
};

TEST_F(StartupCacheCleanUp, RemovesStaleDayFoldersOnly)
{
    // Folder holds a file, File is a plain file, LinkToOutside is a link to a folder outside the
    // cache, and FolderHoldingLink is a folder whose only content is such a link.
    enum Kind { Folder, File, LinkToOutside, FolderHoldingLink };
    struct Case
    {
        const char *name;
        Kind kind;
        int days;  // age of the entry itself
        bool kept;
    };
    // Expected by age: folders, links and holders aged one day or more go, while ages 0 and -2
    // stay; a leading dot does not protect a folder, and a plain file stays at any age. Link
    // targets are dated four days back, so "new-link" staying shows that a link's age is its own.
    const Case cases[] = {
        {"20200101", Folder, 3, false},
        {"yesterday", Folder, 1, false},
        {"today", Folder, 0, true},
        {"future", Folder, -2, true},
        {".hidden", Folder, 5, false},
        {"stray.txt", File, 5, true},          // files in the cache folder are not day folders
        {"old-link", LinkToOutside, 2, false},  // removed as a link
        {"new-link", LinkToOutside, 0, true},   // its target is old, but a link is never followed
        {"old-holder", FolderHoldingLink, 2, false},
    };
    // Maps each link case's name to its outside folder, so after the clean-up the test can check
    // that nothing was deleted through a link.
    QMap<QString, QString> targets;
    for (const Case &c : cases) {
        const QString path = cache + QLatin1Char('/') + QLatin1String(c.name);
        switch (c.kind) {
        case Folder:
            ASSERT_TRUE(QDir().mkpath(path));
            ASSERT_TRUE(writeFile(path + QStringLiteral("/box1.jpg"), "x"));
            break;
        case File:
            ASSERT_TRUE(writeFile(path, "x"));
            break;
        case LinkToOutside:
            targets[c.name] = outsideFolder(c.name, 4);
            ASSERT_TRUE(QFile::link(targets[c.name], path));
            break;
        case FolderHoldingLink:
            // The holder's target is dated today, so the holder goes for its own age of two days,
            // and the target must survive the holder's removal.
            targets[c.name] = outsideFolder(c.name, 0);
            ASSERT_TRUE(QDir().mkpath(path));
            ASSERT_TRUE(QFile::link(targets[c.name], path + QStringLiteral("/inner")));
            break;
        }
        // Set last, after the contents, so that creating box1.jpg or the inner link cannot refresh
        // the entry's time.
        ASSERT_TRUE(setOwnTime(path, ago(c.days))) << c.name;
    }

    cleanCacheFolder(cache);

    int removed = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = cache + QLatin1Char('/') + QLatin1String(c.name);
        EXPECT_EQ(entryExists(path), c.kept);
        if (!c.kept) {
            ++removed;
            // Each removed entry must have one log line naming its full path with a true result.
            EXPECT_TRUE(log.has(QStringLiteral("删除缓存文件夹 \"%1\" true").arg(path))) << log.text().toStdString();
        }
        if (targets.contains(c.name)) {
            EXPECT_TRUE(QDir(targets[c.name]).exists());
            EXPECT_EQ(readFile(targets[c.name] + QStringLiteral("/keep.txt")), QByteArray("keep"));
        }
    }
    // Matching the count of removal lines to the removed cases shows that no kept entry logged a
    // removal and none was logged twice.
    EXPECT_EQ(log.lines.filter(QStringLiteral("删除缓存文件夹")).size(), removed);
    EXPECT_TRUE(QDir(cache).exists()) << "the cache folder itself stays";
}

// A cache folder that does not exist must be neither created nor logged about.
TEST_F(StartupCacheCleanUp, MissingCacheFolderIsNothingToDo)
{
    const QString missing = tmp.path() + QStringLiteral("/none/cache");
    cleanCacheFolder(missing);
    EXPECT_FALSE(QFileInfo::exists(missing));
    EXPECT_TRUE(log.lines.filter(QStringLiteral("删除缓存文件夹")).isEmpty());
}

TEST(StartupImageCleanUp, RemovesOnlyTheConsolesOwnEarlierOutputs)
{
    // Output photos named by the console's request keys that no console took are removed; what this
    // run writes, the single review's result, other clients' outputs, the task folders and whatever
    // a link points at stay.
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    const QString img = tmp.path() + QStringLiteral("/img");
    const QString outside = tmp.path() + QStringLiteral("/outside");
    ASSERT_TRUE(QDir().mkpath(img + QStringLiteral("/1700000000/Success")));
    ASSERT_TRUE(QDir().mkpath(outside));
    ASSERT_TRUE(writeFile(outside + QStringLiteral("/keep.jpg"), "keep"));
    const QDateTime start = QDateTime::currentDateTime();
    const QDateTime before = start.addSecs(-60);
    enum Kind { File, LinkToFile, Folder };
    struct Case
    {
        const char *name;
        Kind kind;
        QDateTime time;
        bool kept;
    };
    const Case cases[] = {
        {"kolv20260101120000.jpg", File, before, false},
        {"kolv20260101120001.jpg", LinkToFile, before, false}, // removed as a link
        {"kolv20260101120002.jpg", File, start.addSecs(5), true}, // written by this run
        {"kolv20260101120003.jpg", Folder, before, true},
        {"img.jpg", File, before, true},           // the single review's result
        {"img.png", File, before, true},
        {"kolv20260101.jpg", File, before, true},  // another client's key
        {"kolv202601011200000.jpg", File, before, true},
        {"kolv20260101120000.png", File, before, true},
        {"KOLV20260101120000.jpg", File, before, true},
        {"kolv20260101120000.jpg.part", File, before, true},
        {"3fa85f6457174562b3fc2c963f66afa6.jpg", File, before, true},
        {"1700000000", Folder, before, true},
    };
    for (const Case &c : cases) {
        const QString path = img + QLatin1Char('/') + QLatin1String(c.name);
        if (c.kind == LinkToFile)
            ASSERT_TRUE(QFile::link(outside + QStringLiteral("/keep.jpg"), path));
        else if (c.kind == Folder)
            ASSERT_TRUE(QDir().mkpath(path));
        else
            ASSERT_TRUE(writeFile(path, "photo"));
        ASSERT_TRUE(setOwnTime(path, c.time)) << c.name;
    }
    ASSERT_TRUE(setOwnTime(outside + QStringLiteral("/keep.jpg"), before));

    LogCapture log;
    cleanImageFolder(img, start);

    int removed = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = img + QLatin1Char('/') + QLatin1String(c.name);
        EXPECT_EQ(entryExists(path), c.kept);
        if (!c.kept) {
            ++removed;
            EXPECT_TRUE(log.has(QStringLiteral("删除输出图片 \"%1\" true").arg(path))) << log.text().toStdString();
        }
    }
    EXPECT_EQ(log.lines.filter(QStringLiteral("删除输出图片")).size(), removed);
    EXPECT_TRUE(QDir(img + QStringLiteral("/1700000000/Success")).exists());
    EXPECT_EQ(readFile(outside + QStringLiteral("/keep.jpg")), QByteArray("keep"));
}

} // namespace
