// An X server of the test's own (Xvfb) and xdotool on it: the console program driven as an operator
// would, its windows found by title and answered with the keyboard.
#pragma once

#include <QElapsedTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QString>
#include <QStringList>
#include <QThread>

#include "Wait.h"

#include <functional>

namespace e2e {

class XSession
{
public:
    ~XSession()
    {
        if (xvfb.state() != QProcess::NotRunning) {
            xvfb.terminate();
            if (!xvfb.waitForFinished(5000))
                xvfb.kill();
        }
    }

    // The first of the tools that is not installed; empty when both are.
    static QString missingTool()
    {
        for (const char *tool : {"Xvfb", "xdotool"}) {
            if (QStandardPaths::findExecutable(tool).isEmpty())
                return tool;
        }
        return QString();
    }

    // A server on a display number nobody uses: Xvfb picks a free one itself and names it once it
    // accepts clients (other tests, of this run or another, start servers of their own meanwhile).
    bool start()
    {
        // -noreset: a console that is killed may be the last client, and the next one starts at once.
        xvfb.start("Xvfb", {"-displayfd", "1", "-nolisten", "tcp", "-noreset", "-screen", "0", "1024x768x24"});
        if (!xvfb.waitForStarted(5000))
            return false;
        QByteArray out;
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < kolvtest::kNeverMs && xvfb.state() == QProcess::Running && !out.contains('\n')) {
            xvfb.waitForReadyRead(200);
            out += xvfb.readAllStandardOutput();
        }
        bool ok = false;
        const int n = out.trimmed().toInt(&ok);
        if (!ok || xvfb.state() != QProcess::Running)
            return false;
        disp = QStringLiteral(":%1").arg(n);
        return true;
    }

    // The environment of a program shown on this server.
    QProcessEnvironment environment() const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("DISPLAY", disp);
        env.insert("QT_QPA_PLATFORM", "xcb");
        return env;
    }

    // Runs xdotool on this display; its output, trimmed.
    QString xdotool(const QStringList &args, int ms = 10000)
    {
        QProcess p;
        p.setProcessEnvironment(environment());
        p.start("xdotool", args);
        if (!p.waitForFinished(ms)) {
            p.kill();
            p.waitForFinished(1000);
        }
        return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
    }

    // The first visible window whose title is exactly title (of the process pid, when given),
    // waiting up to ms while alive() holds.
    QString window(const QString &title, int ms, const std::function<bool()> &alive, qint64 pid = 0)
    {
        QStringList args = {"search", "--onlyvisible"};
        if (pid > 0)
            args << "--all" << "--pid" << QString::number(pid);
        args << "--name" << "^" + title + "$";
        QElapsedTimer t;
        t.start();
        do {
            const QString found = xdotool(args).section('\n', 0, 0);
            if (!found.isEmpty())
                return found;
            QThread::msleep(200);
        } while (t.elapsed() < ms && alive());
        return QString();
    }

    // Answers the box titled title (of pid, when given) with the Return key, which takes its
    // default button; true once it has gone. A key is sent again only when the box is still there
    // long after the last one, so that a slow box's Return never lands on the window below it.
    bool pressReturn(const QString &title, int ms, const std::function<bool()> &alive, qint64 pid = 0)
    {
        const QString box = window(title, ms, alive, pid);
        if (box.isEmpty())
            return false;
        for (int attempt = 0; attempt < 5 && !window(title, 0, alive, pid).isEmpty(); ++attempt) {
            xdotool({"windowfocus", "--sync", box});
            xdotool({"key", "Return"});
            QElapsedTimer t;
            t.start();
            while (t.elapsed() < 30000 && !window(title, 0, alive, pid).isEmpty())
                QThread::msleep(200);
        }
        return window(title, 0, alive, pid).isEmpty();
    }

private:
    QProcess xvfb;
    QString disp;
};

} // namespace e2e
