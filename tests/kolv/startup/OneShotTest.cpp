// The console's one-shot runs (-s, -o, -v) as real processes without a display, and a full start offscreen.

#include "StartupUtil.h"
#include "Wait.h"
#include "Startup.h"

#include <QDate>
#include <QDir>
#include <QElapsedTimer>
#include <QProcessEnvironment>
#include <QSettings>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

namespace {

// code stays -100 when the process did not finish in time, is -99 when it ended abnormally, and is
// otherwise its exit code.
struct Outcome
{
    int code = -100;
    QString out;
    QString err;
};

// A copy of the console in a folder of its own, so no two tests share a kolv.ini.
class StartupConsole : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The program and its probe are copied into tmp/bin, so each test's kolv.ini lies beside
        // its own copy; home serves as HOME and as the working folder.
        ASSERT_TRUE(tmp.isValid());
        dir = tmp.path() + QStringLiteral("/bin");
        home = tmp.path() + QStringLiteral("/home");
        ASSERT_TRUE(QDir().mkpath(dir));
        ASSERT_TRUE(QDir().mkpath(home));
        for (const char *name : {"kolv", "opencvtest"})
            ASSERT_TRUE(QFile::copy(QStringLiteral(KOLV_TEST_BIN_DIR "/%1").arg(QLatin1String(name)),
                                    QStringLiteral("%1/%2").arg(dir, QLatin1String(name))))
                << name;
        ini = dir + QStringLiteral("/kolv.ini");
    }

    // platform: empty = QT_QPA_PLATFORM unset; never a display.
    QProcessEnvironment environment(const QString &platform = QString()) const
    {
        // All display variables are removed, so a display is reached only through the platform
        // given; HOME is pointed at the test's home so anything made under Documents stays inside
        // tmp.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("DISPLAY"));
        env.remove(QStringLiteral("WAYLAND_DISPLAY"));
        env.remove(QStringLiteral("QT_QPA_PLATFORM"));
        if (!platform.isEmpty())
            env.insert(QStringLiteral("QT_QPA_PLATFORM"), platform);
        env.insert(QStringLiteral("HOME"), home);
        return env;
    }

    // Started from another folder, so only the program's own folder can hold kolv.ini.
    Outcome run(const QStringList &args, const QString &platform = QString()) const
    {
        QProcess p;
        p.setProcessEnvironment(environment(platform));
        p.setWorkingDirectory(home);
        p.start(dir + QStringLiteral("/kolv"), args);
        Outcome r;
        if (!p.waitForFinished(kolvtest::kNeverMs)) {
            // Killed and waited for, so the QProcess is not destroyed while its process runs; r is
            // returned with code -100.
            p.kill();
            p.waitForFinished();
            return r;
        }
        r.code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -99;
        r.out = QString::fromUtf8(p.readAllStandardOutput());
        r.err = QString::fromUtf8(p.readAllStandardError());
        return r;
    }

    QString iniValue(const QString &key) const
    {
        QSettings s(ini, QSettings::IniFormat);
        s.setIniCodec("utf-8");
        const QVariant v = s.value(key);
        // QSettings reads an unquoted comma-separated INI value as a string list, so lists are
        // joined back with commas: an unquoted Yaw of -10,10 reads as a two-item list and comes
        // back as "-10,10".
        return v.type() == QVariant::StringList ? v.toStringList().join(QLatin1Char(',')) : v.toString();
    }

    QMap<QString, QString> iniAll() const
    {
        // Maps every key to its iniValue, so two states of the file compare as a whole.
        QMap<QString, QString> all;
        QSettings s(ini, QSettings::IniFormat);
        s.setIniCodec("utf-8");
        for (const QString &key : s.allKeys())
            all.insert(key, iniValue(key));
        return all;
    }

    // A kolv.ini an operator has edited.
    void writeEditedIni() const
    {
        // Each edited value differs from what a fresh defaults file would give, so whether an edit
        // survived a run shows in the checks.
        ASSERT_TRUE(writeFile(ini, "[App]\nPreset=WesterlaneB\nArea=1\n"
                                   "[Face]\nSharpness=66\nYaw=\"-5,5\"\n"
                                   "[Bg]\nColor=#102030\n"));
    }

    QTemporaryDir tmp;
    QString dir;
    QString home;
    QString ini;
};

TEST_F(StartupConsole, PresetRunRebuildsKolvIniWithoutDisplay)
{
    struct Case
    {
        QString value;
        QString platform;
        QString preset;
        QString color;
        QString area;
    };
    // Each case gives the -s value, the platform, and the expected preset, background colour and
    // area; values outside 1 to 3 and non-numbers give the Default values.
    const Case cases[] = {
        {"2", "", "WesterlaneB", "#1478BE", "1"},
        {"2", "xcb", "WesterlaneB", "#1478BE", "1"},
        {"1", "", "Westerlane", "#FFFFFF", "1"},
        {"3", "xcb", "Norhollow", "#FFFFFF", "2"},
        {"0", "", "Default", "#FFFFFF", "0"},
        {"abc", "", "Default", "#FFFFFF", "0"},
        {"7", "", "Default", "#FFFFFF", "0"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value.toStdString() + " platform=" + c.platform.toStdString());
        // Rewritten before every case, so each run starts from the same edited file.
        writeEditedIni();
        const Outcome r = run({QStringLiteral("-s"), c.value}, c.platform);
        EXPECT_EQ(r.code, 0) << r.err.toStdString();
        EXPECT_EQ(iniValue("App/Preset"), c.preset);
        EXPECT_EQ(iniValue("Bg/Color"), c.color);
        EXPECT_EQ(iniValue("App/Area"), c.area);
        // The old file is gone: its edits do not survive a preset run.
        EXPECT_EQ(iniValue("Face/Sharpness"), "90");
        EXPECT_EQ(iniValue("Face/Yaw"), "-10,10");
        EXPECT_FALSE(QDir(home + QStringLiteral("/Documents/SELK")).exists()) << "a one-shot run makes no work root";
    }
}

TEST_F(StartupConsole, OverlayRunLaysKnownKeysOverDefaults)
{
    writeEditedIni();
    const QString overlay = tmp.path() + QStringLiteral("/overlay.ini");
    ASSERT_TRUE(writeFile(overlay, "[Face]\nSharpness=70\n[Bg]\nColor=#00FF00\n[Other]\nThing=1\n"));

    const Outcome r = run({QStringLiteral("-o"), overlay}, QStringLiteral("xcb"));
    ASSERT_EQ(r.code, 0) << r.err.toStdString();
    EXPECT_EQ(iniValue("Face/Sharpness"), "70");
    EXPECT_EQ(iniValue("Bg/Color"), "#00FF00");
    // An overlay run records a preset name beginning with Temp- instead of keeping the file's own.
    EXPECT_TRUE(iniValue("App/Preset").startsWith("Temp-")) << iniValue("App/Preset").toStdString();
    EXPECT_EQ(iniValue("Face/Yaw"), "-10,10") << "keys the overlay lacks come from the defaults";
    EXPECT_EQ(iniValue("App/Area"), "0");
    EXPECT_TRUE(iniValue("Other/Thing").isEmpty()) << "unknown keys are not copied";
}

TEST_F(StartupConsole, OverlayOntoKolvIniItselfLosesNothing)
{
    // Relative to the program's folder, and by its full path.
    for (const QString &arg : {QStringLiteral("kolv.ini"), ini}) {
        SCOPED_TRACE(arg.toStdString());
        // An edited file completed with the defaults by a first overlay.
        writeEditedIni();
        // This first overlay of the file onto itself fills the keys it lacks from the defaults
        // while its edits stay (Sharpness stays 66); the result is the before state.
        ASSERT_EQ(run({QStringLiteral("-o"), QStringLiteral("kolv.ini")}).code, 0);
        const QMap<QString, QString> before = iniAll();
        ASSERT_EQ(before.value("Face/Sharpness"), "66");

        // The working folder is home, so the relative "kolv.ini" can match only through the
        // program's own folder.
        const Outcome r = run({QStringLiteral("-o"), arg});
        ASSERT_EQ(r.code, 0) << r.err.toStdString();
        const QMap<QString, QString> after = iniAll();
        EXPECT_EQ(after, before);
        EXPECT_EQ(after.value("App/Preset"), "WesterlaneB") << "the file's own App/Preset wins";
        EXPECT_EQ(after.value("Face/Yaw"), "-5,5");
        EXPECT_EQ(after.value("Bg/Color"), "#102030");
    }
}

TEST_F(StartupConsole, OverlayRunRefusesWhatIsNoFileAndKeepsKolvIni)
{
    writeEditedIni();
    const QByteArray original = readFile(ini);
    const QString folder = tmp.path() + QStringLiteral("/a-folder.ini");
    ASSERT_TRUE(QDir().mkpath(folder));
    const QString missing = tmp.path() + QStringLiteral("/missing.ini");
    for (const QString &path : {missing, folder}) {
        SCOPED_TRACE(path.toStdString());
        const Outcome r = run({QStringLiteral("-o"), path});
        // A process exit status keeps only the low eight bits, so -1 arrives as 255.
        EXPECT_EQ(r.code, 255); // -1
        EXPECT_TRUE(r.err.contains(QStringLiteral("文件不存在 %1").arg(path))) << r.err.toStdString();
        EXPECT_EQ(readFile(ini), original);
    }
}

TEST_F(StartupConsole, OverlayTakesPrecedenceOverPreset)
{
    writeEditedIni();
    const QString overlay = tmp.path() + QStringLiteral("/overlay.ini");
    ASSERT_TRUE(writeFile(overlay, "[Face]\nSharpness=71\n"));
    // With both options given, the overlay wins: Sharpness comes from it, the preset name is
    // Temp-, and the background keeps the default #FFFFFF rather than preset 2's #1478BE.
    const Outcome r = run({QStringLiteral("-s"), QStringLiteral("2"), QStringLiteral("-o"), overlay});
    ASSERT_EQ(r.code, 0) << r.err.toStdString();
    EXPECT_EQ(iniValue("Face/Sharpness"), "71");
    EXPECT_TRUE(iniValue("App/Preset").startsWith("Temp-"));
    EXPECT_EQ(iniValue("Bg/Color"), "#FFFFFF") << "preset 2 was not applied";
}

TEST_F(StartupConsole, VersionOptionWithoutDisplay)
{
    for (const QString &opt : {QStringLiteral("-v"), QStringLiteral("--version")}) {
        const Outcome r = run({opt});
        EXPECT_EQ(r.code, 0) << r.err.toStdString();
        EXPECT_EQ(r.out.trimmed(), QStringLiteral("kolv %1").arg(kolvVersionText()));
    }
    // Pins the exact version text the program prints.
    EXPECT_EQ(kolvVersionText(), QStringLiteral("1.2.2-220331140230"));
    // A version run writes no kolv.ini.
    EXPECT_FALSE(QFile::exists(ini));
}

TEST_F(StartupConsole, WindowStartWithoutDisplayOrWithBadOptionsEndsPlainly)
{
    struct Case
    {
        QStringList args;
        QString platform;
        QString says;
    };
    // An unset platform and xcb without DISPLAY both fail to reach a display; an unknown option
    // fails before that with its own message; every case must exit 1.
    const Case cases[] = {
        {{}, "", "no display"},
        {{"-d"}, "xcb", "no display"},
        {{"-x"}, "", "Unknown option 'x'"},
        {{"-h"}, "xcb", "Unknown option 'h'"}, // there is no help option
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args.join(' ').toStdString());
        const Outcome r = run(c.args, c.platform);
        EXPECT_EQ(r.code, 1);
        EXPECT_TRUE(r.err.contains(c.says)) << r.err.toStdString();
    }
    EXPECT_FALSE(QFile::exists(ini));
}

// A normal start (offscreen, batch edition, no worker beside it): work root, settings, cache clean-up.
TEST_F(StartupConsole, FullStartPreparesWorkRootAndCleansCache)
{
    // Where the work root lands under the test's HOME.
    const QString root = home + QStringLiteral("/Documents/SELK/kolv");
    const QString oldDay = root + QStringLiteral("/cache/20200101");
    const QString today = root + QStringLiteral("/cache/") + QDate::currentDate().toString("yyyyMMdd");
    ASSERT_TRUE(QDir().mkpath(oldDay));
    ASSERT_TRUE(QDir().mkpath(today));
    // Only the old day folder is dated back; today's folder is named for the current date and
    // keeps its fresh time.
    ASSERT_TRUE(setOwnTime(oldDay, QDateTime::currentDateTime().addDays(-2)));

    QProcess p;
    p.setProcessEnvironment(environment(QStringLiteral("offscreen")));
    p.setWorkingDirectory(home);
    p.start(dir + QStringLiteral("/kolv"), {QStringLiteral("-d")});
    ASSERT_TRUE(p.waitForStarted());
    const QString log = root + QStringLiteral("/log/kolv.log");
    QElapsedTimer t;
    t.start();
    // Polls the log every 50 ms until the preset line appears, the time limit passes or the
    // process leaves the Running state; the process is then killed, since the checks need only
    // what it did before.
    while (!readFile(log).contains("Run as preset") && t.elapsed() < kolvtest::kNeverMs && p.state() == QProcess::Running)
        QThread::msleep(50);
    const QString text = QString::fromUtf8(readFile(log));
    p.kill();
    p.waitForFinished();

    EXPECT_TRUE(text.contains(QStringLiteral("Run as preset \"Default\""))) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("删除缓存文件夹 \"%1\" true").arg(oldDay))) << text.toStdString();
    // Exactly one removal line: the old day folder, and not today's.
    EXPECT_EQ(text.count(QStringLiteral("删除缓存文件夹")), 1);
    EXPECT_FALSE(QFile::exists(oldDay));
    EXPECT_TRUE(QFile::exists(today));
    EXPECT_TRUE(QDir(root + QStringLiteral("/img")).exists());
    EXPECT_TRUE(QFile::exists(root + QStringLiteral("/user.ini")));
    EXPECT_EQ(iniValue("App/Preset"), "Default");
}

} // namespace
