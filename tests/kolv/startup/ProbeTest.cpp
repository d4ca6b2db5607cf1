// The CPU probe program and the console's reaction to its exit code.

#include "CpuProbe.h"
#include "StartupUtil.h"
#include "Wait.h"
#include "Startup.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFileDevice>
#include <QMessageBox>
#include <QSet>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

namespace {

TEST(StartupCpuProbe, PassesOnThisMachine)
{
    // Runs the real probe from the build folder; exit 0 means this machine has every feature the
    // probe checks.
    QProcess p;
    p.start(QStringLiteral(KOLV_TEST_BIN_DIR "/opencvtest"), QStringList());
    ASSERT_TRUE(p.waitForFinished(kolvtest::kNeverMs));
    EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(p.exitCode(), 0);
}

TEST(StartupCpuProbe, FirstMissingSetNamesTheExitCode)
{
    struct Case
    {
        QSet<QString> missing;
        int code;
    };
    const Case cases[] = {
        {{}, 0},
        {{"MMX"}, 100},
        {{"SSE"}, 101},
        {{"SSE2"}, 102},
        {{"SSE3"}, 103},
        {{"SSSE3"}, 104},
        {{"SSE4_1"}, 105},
        {{"SSE4_2"}, 106},
        {{"POPCNT"}, 107},
        {{"POPCNT", "SSE3", "SSE4_2"}, 103},
        {{"SSE", "MMX"}, 100},
    };
    for (const Case &c : cases) {
        // The predicate reports a feature as present unless the case names it missing; the code
        // belongs to the first missing feature in the probe's own order, so {POPCNT, SSE3, SSE4_2}
        // gives 103 for SSE3 and {SSE, MMX} gives 100, whatever the set's order.
        const int code = cpuprobe::exitCode([&](const char *name) { return !c.missing.contains(QLatin1String(name)); });
        EXPECT_EQ(code, c.code) << QStringList(c.missing.values()).join(',').toStdString();
    }
}

// The console names the same set for each code as the probe reports.
TEST(StartupCpuProbe, ConsoleNamesTheProbesSet)
{
    for (const cpuprobe::Feature &f : cpuprobe::kFeatures)
        EXPECT_EQ(probeFailureText(f.code),
                  QStringLiteral("当前设备不支持指令集\"%1\", 无法正常运行").arg(QLatin1String(f.name)));
    EXPECT_TRUE(probeFailureText(0).isEmpty());
    // Codes that belong to no feature, negative and out of range alike, get the generic message
    // carrying the code.
    for (int code : {-2, -1, 1, 99, 108, 255})
        EXPECT_EQ(probeFailureText(code), QStringLiteral("运行环境检测失败[%1]，请联系管理员").arg(code));
}

// What the error box showed before the answer closed it.
struct SeenBox
{
    int count = 0;
    QString title;
    QString text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QStringList buttons;
    bool modal = false;
    bool parentless = false;
};

// Answers every message box that opens while it lives, remembering the last.
class BoxAnswerer
{
public:
    BoxAnswerer()
    {
        // Every 20 ms the timer scans the top-level widgets; a visible box's details are recorded
        // and its first button clicked, or it is rejected when it has none, so a box opened inside
        // the call under test is closed and the call can return.
        timer.setInterval(20);
        QObject::connect(&timer, &QTimer::timeout, [this] {
            for (QWidget *w : QApplication::topLevelWidgets()) {
                auto *box = qobject_cast<QMessageBox *>(w);
                if (!box || !box->isVisible())
                    continue;
                ++seen.count;
                seen.title = box->windowTitle();
                seen.text = box->text();
                seen.icon = box->icon();
                seen.modal = box->isModal();
                seen.parentless = box->parentWidget() == nullptr;
                seen.buttons.clear();
                for (QAbstractButton *b : box->buttons())
                    seen.buttons << b->text();
                if (!box->buttons().isEmpty())
                    box->buttons().first()->click();
                else
                    box->reject();
            }
        });
        timer.start();
    }

    QTimer timer;
    SeenBox seen;
};

TEST(StartupCheckRunEnvironment, ProbeResultDecidesAndFailureShowsErrorBox)
{
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    struct Case
    {
        const char *name;
        // The cases expect -1 for a probe killed by a signal and -2 when no program file exists.
        QByteArray script; // empty: no program at all
        bool passes;
        QString message;
    };
    const Case cases[] = {
        {"pass", "exit 0", true, ""},
        {"sse3", "exit 103", false, "当前设备不支持指令集\"SSE3\", 无法正常运行"},
        {"mmx", "exit 100", false, "当前设备不支持指令集\"MMX\", 无法正常运行"},
        {"popcnt", "exit 107", false, "当前设备不支持指令集\"POPCNT\", 无法正常运行"},
        {"other", "exit 7", false, "运行环境检测失败[7]，请联系管理员"},
        {"crash", "kill -SEGV $$", false, "运行环境检测失败[-1]，请联系管理员"},
        {"missing", "", false, "运行环境检测失败[-2]，请联系管理员"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A folder with a blank in its name: the path is never split like a command line.
        const QString folder = tmp.path() + QStringLiteral("/probe dir ") + QLatin1String(c.name);
        ASSERT_TRUE(QDir().mkpath(folder));
        const QString probe = folder + QStringLiteral("/opencvtest");
        if (!c.script.isEmpty()) {
            ASSERT_TRUE(writeFile(probe, "#!/bin/sh\n" + c.script + "\n"));
            // Only the owner may read, write and run it, enough for the shell script to be
            // executed as the probe.
            QFile::setPermissions(probe, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        }
        // Made before the call, so its timer is already running while the error box waits for an
        // answer.
        BoxAnswerer answer;
        EXPECT_EQ(checkRunEnvironment(probe), c.passes);
        if (c.passes) {
            EXPECT_EQ(answer.seen.count, 0);
            continue;
        }
        // Exactly one box per failing case, checked for its text, title, icon, single button,
        // modality and lack of a parent.
        EXPECT_EQ(answer.seen.count, 1);
        EXPECT_EQ(answer.seen.text, c.message);
        EXPECT_EQ(answer.seen.title, QStringLiteral("错误"));
        EXPECT_EQ(answer.seen.icon, QMessageBox::Critical);
        EXPECT_EQ(answer.seen.buttons, QStringList{QStringLiteral("确定")});
        EXPECT_TRUE(answer.seen.modal);
        EXPECT_TRUE(answer.seen.parentless);
    }
}

} // namespace
