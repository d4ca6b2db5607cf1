// The photos of a batch task: a folder scan or the paths of a list file, and the cursor over them.
#include "PhotoSource.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

// gtest calls PrintTo to show values in failed expectations; this one shows a QString as its text
// in quotes.
inline void PrintTo(const QString &s, std::ostream *os)
{
    *os << '"' << s.toStdString() << '"';
}

namespace {

// Parent folders are made first so nested paths can be touched; the ASSERT_TRUE inside this void
// helper ends only the helper, not the calling test.
void touch(const QString &path, const QByteArray &text = "x")
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(text);
}

// Drains the cursor by alternating next() and current(), so the source is left exhausted and the
// list holds the visit order.
QStringList walk(PhotoSource &src)
{
    QStringList out;
    while (src.next())
        out << src.current();
    return out;
}

} // namespace

TEST(KolvPhotoSource, FolderScanTakesPicturesByNameInNameOrder)
{
    QTemporaryDir tmp;
    const QString dir = tmp.path();
    // Only the three picture extensions count, in any letter case; text files, hidden files,
    // "d.png.txt" and the folder named "x.jpg" are skipped.
    for (const char *name : {"b.JPG", "a.png", "C.jpeg", "notes.txt", ".hidden.png", "d.png.txt"})
        touch(dir + "/" + name);
    ASSERT_TRUE(QDir(dir).mkpath("x.jpg"));

    PhotoSource src;
    ASSERT_TRUE(src.load({PhotoSource::Folder, dir, QString()}));
    EXPECT_EQ(src.count, 3);
    EXPECT_EQ(src.index, -1);
    // Name order is case-sensitive here: "C.jpeg" comes before "a.png" because 'C' sorts before
    // 'a'.
    EXPECT_EQ(walk(src), QStringList({dir + "/C.jpeg", dir + "/a.png", dir + "/b.JPG"}));
    // Exhausted: stays exhausted.
    EXPECT_FALSE(src.next());
    EXPECT_TRUE(src.current().isEmpty());

    // setIndex(n): the next photo is entry n.
    src.setIndex(2);
    ASSERT_TRUE(src.next());
    EXPECT_EQ(src.current(), dir + "/b.JPG");
    src.setIndex(0);
    EXPECT_EQ(walk(src).size(), 3);
    // Index 7 lies past the three entries, so next() finds nothing.
    src.setIndex(7);
    EXPECT_FALSE(src.next());

    // A relative folder is read where it is, without moving the process.
    const QString cwd = QDir::currentPath();
    ASSERT_TRUE(src.load({PhotoSource::Folder, dir, QString()}));
    EXPECT_EQ(QDir::currentPath(), cwd);
}

TEST(KolvPhotoSource, ListFileBuildsPathsFromTrimmedLines)
{
    QTemporaryDir tmp;
    const QString dir = tmp.path() + "/photos";
    ASSERT_TRUE(QDir().mkpath(dir));
    const QString list = tmp.path() + "/list.txt";
    // Lines are trimmed and blank ones dropped, leaving four names; each folder is characters 4 to
    // 7 of its name, so "abcdWXYZef" gives "WXYZ", "100%1%2x" gives "1%2x" with the % signs
    // unchanged, and "ABC" gives an empty folder and a double slash.
    touch(list, "  abcdWXYZef \r\n\n\t\nABC\n100%1%2x\n中文照片名字\n");

    PhotoSource src;
    ASSERT_TRUE(src.load({PhotoSource::ListFile, dir, list}));
    EXPECT_EQ(src.count, 4);
    EXPECT_EQ(walk(src), QStringList({dir + "/WXYZ/abcdWXYZef.jpg", dir + "//ABC.jpg", dir + "/1%2x/100%1%2x.jpg",
                                      dir + "/名字/中文照片名字.jpg"}));
}

TEST(KolvPhotoSource, ListFileByteOrderMarkIsNoPartOfTheFirstName)
{
    QTemporaryDir tmp;
    const QString list = tmp.path() + "/list.txt";
    // With the UTF-8 byte order mark ignored, the first folder is "WXYZ" rather than one shifted
    // by a character.
    touch(list, "\xEF\xBB\xBF" "abcdWXYZef\r\nabcdQRST\r\n");

    PhotoSource src;
    ASSERT_TRUE(src.load({PhotoSource::ListFile, tmp.path(), list}));
    EXPECT_EQ(walk(src), QStringList({tmp.path() + "/WXYZ/abcdWXYZef.jpg", tmp.path() + "/QRST/abcdQRST.jpg"}));
}

TEST(KolvPhotoSource, UnreadableSourcesAreEmpty)
{
    QTemporaryDir tmp;
    const QString dir = tmp.path();
    touch(dir + "/a.png");
    touch(dir + "/list.txt", "abcdWXYZef\n");
    struct Row {
        const char *what;
        PhotoSource::Input in;
        bool loaded;
    };
    const Row rows[] = {
        {"missing folder", {PhotoSource::Folder, dir + "/none", QString()}, false},
        {"empty folder name", {PhotoSource::Folder, QString(), QString()}, false},
        {"list in a missing folder", {PhotoSource::ListFile, dir + "/none", dir + "/list.txt"}, false},
        {"missing list", {PhotoSource::ListFile, dir, dir + "/none.txt"}, false},
        {"list that is a folder", {PhotoSource::ListFile, dir, dir}, false},
        {"other type", {2, dir, QString()}, false},
    };
    // Each row must fail, and a failed load must leave no photos.
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        PhotoSource src;
        // A loaded source first, so a failed load must also forget it.
        ASSERT_TRUE(src.load({PhotoSource::Folder, dir, QString()}));
        EXPECT_EQ(src.load(row.in), row.loaded);
        EXPECT_EQ(src.count, 0);
        EXPECT_FALSE(src.next());
    }
}
