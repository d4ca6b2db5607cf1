// Files the worker writes replace what stands at their path and never write through a link.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include "common/protocol/ReplacingFile.h"

#include <sys/stat.h>
#include <unistd.h>

namespace {

// A missing or unreadable path reads as empty bytes, which no expected content equals.
QByteArray contentOf(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

bool writeAll(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    // True only when the file opens and every byte goes out in one write call.
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

// Everything in the folder but the given names.
QStringList othersIn(const QString &folder, const QStringList &known)
{
    // Hidden and system entries are listed too, so a leftover dot-named temporary file would still
    // show.
    QStringList all = QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QString &k : known)
        all.removeAll(k);
    return all;
}

TEST(ReplacingFile, ReplacesWhatStandsAtThePathWithoutFollowingIt)
{
    const QByteArray photo("the new photo");
    const QByteArray precious("kept as it was");
    enum Kind { Nothing, OldFile, LinkToFile, DanglingLink, LinkToFolder };
    const struct {
        const char *what;
        Kind kind;
    } cases[] = {
        {"nothing", Nothing},           {"an older file", OldFile},         {"a link to a file", LinkToFile},
        {"a dangling link", DanglingLink}, {"a link to a folder", LinkToFolder},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Fresh folders per case put the link target outside the folder that holds the path.
        QTemporaryDir out, elsewhere;
        const QString path = out.filePath("k.jpg");
        const QString target = elsewhere.filePath("target");
        if (c.kind == OldFile)
            ASSERT_TRUE(writeAll(path, precious));
        if (c.kind == LinkToFile)
            ASSERT_TRUE(writeAll(target, precious));
        if (c.kind == LinkToFolder)
            ASSERT_TRUE(QDir().mkpath(target));
        if (c.kind == LinkToFile || c.kind == DanglingLink || c.kind == LinkToFolder)
            ASSERT_TRUE(QFile::link(target, path));

        ASSERT_TRUE(FW::replaceFile(path, photo));
        // A link at the path is replaced by the file itself rather than followed.
        EXPECT_FALSE(QFileInfo(path).isSymLink());
        EXPECT_EQ(contentOf(path), photo);
        EXPECT_EQ(othersIn(out.path(), {"k.jpg"}), QStringList()); // no temporary file left
        if (c.kind == LinkToFile)
            EXPECT_EQ(contentOf(target), precious);
        // Writing through the dangling link would have created the target, so the target must
        // still be missing.
        if (c.kind == DanglingLink)
            EXPECT_FALSE(QFileInfo::exists(target));
        // The folder a link pointed to stays empty, so nothing was written inside it.
        if (c.kind == LinkToFolder)
            EXPECT_EQ(othersIn(target, {}), QStringList());
    }
}

TEST(ReplacingFile, StepsWorkOnTheTemporaryFileAndAFailureLeavesThePathAlone)
{
    QTemporaryDir out;
    const QString path = out.filePath("k.jpg");
    ASSERT_TRUE(writeAll(path, "older"));
    {
        // ReplacingFile writes to a temporary file in the path's own folder, and only commit makes
        // that file the path; tmpPath exposes it for steps that rework it.
        FW::ReplacingFile file(path);
        ASSERT_TRUE(file.open());
        ASSERT_TRUE(file.write("abc", 3));
        // A step that reworks the content in place sees the new file, the path still the old one.
        EXPECT_EQ(QFileInfo(file.tmpPath()).path(), out.path());
        EXPECT_EQ(contentOf(file.tmpPath()), QByteArray("abc"));
        // Commit publishes whatever the temporary file holds now, not the bytes passed to write().
        ASSERT_TRUE(writeAll(file.tmpPath(), "reworked"));
        EXPECT_EQ(contentOf(path), QByteArray("older"));
        ASSERT_TRUE(file.commit());
    }
    EXPECT_EQ(contentOf(path), QByteArray("reworked"));

    // Given up before the commit (a failed step, an exception): the path is as it was, no trace left.
    {
        // Destroyed without commit, the temporary file is removed and the path keeps its content.
        FW::ReplacingFile file(path);
        ASSERT_TRUE(file.open());
        ASSERT_TRUE(file.write("half", 4));
    }
    EXPECT_EQ(contentOf(path), QByteArray("reworked"));
    EXPECT_EQ(othersIn(out.path(), {"k.jpg"}), QStringList());

    // A folder at the path, or no folder for it: the write fails and leaves nothing behind.
    const QString folder = out.filePath("dir.jpg");
    ASSERT_TRUE(QDir().mkpath(folder + "/inner"));
    // A folder at the path is not replaced, and its contents survive.
    EXPECT_FALSE(FW::replaceFile(folder, QByteArray("x")));
    EXPECT_TRUE(QFileInfo(folder + "/inner").isDir());
    // The parent folders do not exist, so the write fails.
    EXPECT_FALSE(FW::replaceFile(out.filePath("no/such/k.jpg"), QByteArray("x")));
    // Neither failure leaves a temporary file in the output folder.
    EXPECT_EQ(othersIn(out.path(), {"k.jpg", "dir.jpg"}), QStringList());
}

TEST(ReplacingFile, KeepsThePermissionBitsOfTheFileItReplaces)
{
    // The umask is set so that the bits a plain create gives differ from every kept one.
    const mode_t umaskBefore = ::umask(027);
    enum Kind { Nothing, OldFile, LinkToFile, Fifo };
    const struct {
        const char *what;
        Kind kind;
        mode_t before;
        mode_t after;
    } cases[] = {
        {"nothing", Nothing, 0, 0640},
        {"a private file", OldFile, 0600, 0600},
        {"a file open to all", OldFile, 0666, 0666},
        {"a program", OldFile, 0755, 0755},
        {"a read-only file", OldFile, 0444, 0444},
        {"a link to a private file", LinkToFile, 0600, 0640},
        {"a FIFO", Fifo, 0600, 0640},
    };
    // With umask 027 a fresh file gets 0666 & ~027 = 0640, which is the result for nothing, a link
    // and a FIFO. An existing regular file passes its own bits on, read-only 0444 included.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        QTemporaryDir out;
        const QString path = out.filePath("kolv.ini");
        const QString target = out.filePath("target");
        // In the link case, the old content and chmod go to the target, so the bits the link
        // points at must not carry over.
        const QByteArray local = QFile::encodeName(c.kind == LinkToFile ? target : path);
        if (c.kind == OldFile || c.kind == LinkToFile) {
            ASSERT_TRUE(writeAll(QFile::decodeName(local), "older"));
            ASSERT_EQ(::chmod(local.constData(), c.before), 0);
        }
        if (c.kind == LinkToFile) {
            ASSERT_TRUE(QFile::link(target, path));
        }
        if (c.kind == Fifo) {
            ASSERT_EQ(::mkfifo(local.constData(), c.before), 0);
        }

        ASSERT_TRUE(FW::replaceFile(path, QByteArray("newer")));
        struct stat st;
        // lstat, not stat, so the check sees what stands at the path itself rather than what a
        // link would lead to.
        ASSERT_EQ(::lstat(QFile::encodeName(path).constData(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, c.after) << std::oct << (st.st_mode & 07777);
        EXPECT_EQ(contentOf(path), QByteArray("newer"));
        if (c.kind == LinkToFile) {
            // The target keeps its old mode, so the replace neither followed the link nor changed
            // the target's bits.
            EXPECT_EQ(::stat(QFile::encodeName(target).constData(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, c.before) << "the link's target was changed";
        }
    }
    ::umask(umaskBefore);
}

} // namespace
