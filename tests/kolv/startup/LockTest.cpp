// The work root's lock: what stands at kolv.lock decides whether the console takes it, is refused
// as a second console, or is told that the root cannot be locked.
#include "StartupUtil.h"
#include "Wait.h"
#include "Startup.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace {

// Another process holding the lock as a console does; killed, it leaves the lock of a crashed one.
class Holder
{
public:
    // True only once the helper has printed "locked", so the lock is held before the case goes on;
    // a failed start, a timeout or other first output gives false.
    bool start(const QString &lock)
    {
        p.start(QStringLiteral(KOLV_LOCK_HOLDER), {lock});
        return p.waitForStarted(kolvtest::kNeverMs) && p.waitForReadyRead(kolvtest::kNeverMs)
            && p.readAllStandardOutput().startsWith("locked");
    }
    bool crash()
    {
        // Killing leaves the lock file on disk with the dead process's pid in it, as a crashed
        // console would.
        p.kill();
        return p.waitForFinished(kolvtest::kNeverMs);
    }
    ~Holder()
    {
        // Closing the helper's input ends its read loop, so it returns and its QLockFile releases
        // the lock; if it does not finish in time it is killed.
        if (p.state() != QProcess::NotRunning) {
            p.closeWriteChannel();
            if (!p.waitForFinished(kolvtest::kNeverMs))
                crash();
        }
    }

private:
    QProcess p;
};

TEST(KolvWorkRootLock, LockNamingNoRunningConsoleIsTakenOver)
{
    // Planted files dated this far back are expected to be taken over, while the same junk dated
    // now is expected to be refused.
    const QDateTime old = QDateTime::currentDateTime().addSecs(-120);
    // The content of a lock this process once held, as an earlier process of the same number left it.
    QByteArray ownLeftOver;
    {
        // A lock really taken by this process in a throwaway folder; its content is read before
        // the folder is removed, giving bytes that carry this process's pid.
        QTemporaryDir d;
        QLockFile mine(d.filePath("l"));
        ASSERT_TRUE(mine.tryLock(0));
        ownLeftOver = readFile(d.filePath("l"));
    }
    ASSERT_FALSE(ownLeftOver.isEmpty());

    using Plant = std::function<bool(const QString &lock, Holder &)>;
    // Builds a plant that writes the bytes and then sets the file's own time; it ignores the
    // holder.
    const auto content = [](const QByteArray &bytes, const QDateTime &when) -> Plant {
        return [bytes, when](const QString &lock, Holder &) { return writeFile(lock, bytes) && setOwnTime(lock, when); };
    };
    const struct {
        const char *what;
        Plant plant;
        WorkRootLock::State state;
    } cases[] = {
        {"nothing", [](const QString &, Holder &) { return true; }, WorkRootLock::Held},
        {"an old empty file", content("", old), WorkRootLock::Held},
        {"old junk", content("not\na lock\n", old), WorkRootLock::Held},
        {"junk in the future", content("x", QDateTime::currentDateTime().addDays(2)), WorkRootLock::Held},
        {"a crashed console's", [](const QString &lock, Holder &h) { return h.start(lock) && h.crash(); },
         WorkRootLock::Held},
        {"an earlier process of this number", content(ownLeftOver, QDateTime::currentDateTime()), WorkRootLock::Held},
        {"a running console's", [](const QString &lock, Holder &h) { return h.start(lock); }, WorkRootLock::InUse},
        {"a running console's, emptied",
         [](const QString &lock, Holder &h) { return h.start(lock) && writeFile(lock, "") && setOwnTime(lock, QDateTime::currentDateTime().addSecs(-120)); },
         WorkRootLock::InUse},
        {"junk just written", content("x", QDateTime::currentDateTime()), WorkRootLock::InUse},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        QTemporaryDir root;
        const QString lock = root.filePath("kolv.lock");
        // Declared before the lock call, so the other process keeps its lock through the checks
        // and releases it only when the iteration ends.
        Holder holder;
        ASSERT_TRUE(c.plant(lock, holder));
        // Snapshot used to show that a refused lock leaves another console's file unchanged byte
        // for byte.
        const QByteArray before = readFile(lock);
        {
            // The inner scope destroys got before the check below, so by then a held lock must
            // have been released and its file removed.
            const WorkRootLock got = lockWorkRoot(root.path());
            EXPECT_EQ(got.path, lock);
            EXPECT_EQ(got.state, c.state);
            ASSERT_TRUE(got.file);
            EXPECT_EQ(got.file->isLocked(), c.state == WorkRootLock::Held);
            qint64 pid = 0;
            if (c.state == WorkRootLock::Held) {
                // getLockInfo reads the pid from the file, which must be this process's own.
                EXPECT_TRUE(got.file->getLockInfo(&pid, nullptr, nullptr));
                EXPECT_EQ(pid, QCoreApplication::applicationPid());
            } else {
                EXPECT_EQ(readFile(lock), before) << "another's lock was touched";
            }
        }
        if (c.state == WorkRootLock::Held) {
            EXPECT_FALSE(QFileInfo::exists(lock)) << "not released";
        }
    }
}

TEST(KolvWorkRootLock, LockThatCannotBeTakenIsToldAsSuch)
{
    // Each case's root lies below the temporary folder; kept tells that what stood there is still there.
    using Check = std::function<bool(const QString &root)>;
    const struct {
        const char *what;
        QString root;
        Check plant;
        Check kept;
    } cases[] = {
        {"a folder", "r", [](const QString &root) { return QDir().mkpath(root + "/kolv.lock/inner"); },
         [](const QString &root) { return QFileInfo(root + "/kolv.lock/inner").isDir(); }},
        {"a link", "r",
         [](const QString &root) { return QDir().mkpath(root) && QFile::link(root + "/elsewhere", root + "/kolv.lock"); },
         [](const QString &root) { return QFileInfo(root + "/kolv.lock").isSymLink(); }},
        {"a root below a file", "f/r", [](const QString &root) { return writeFile(QFileInfo(root).path(), "file"); },
         [](const QString &root) { return readFile(QFileInfo(root).path()) == "file"; }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        QTemporaryDir tmp;
        // "f/r" puts the root below "f", which the plant makes a plain file, so no folder can be
        // made at the root.
        const QString root = tmp.filePath(c.root);
        ASSERT_TRUE(c.plant(root));
        {
            const WorkRootLock got = lockWorkRoot(root);
            EXPECT_EQ(got.state, WorkRootLock::Unavailable);
            EXPECT_EQ(got.path, root + "/kolv.lock");
            // got.file may be null here; a null file and an unheld lock both pass.
            EXPECT_FALSE(got.file && got.file->isLocked());
        }
        // Whatever stood at kolv.lock, or above the root, must be left as it was.
        EXPECT_TRUE(c.kept(root));
    }
}

} // namespace
