#pragma once

#include <QDateTime>
#include <QLockFile>
#include <QString>
#include <QStringList>

#include <memory>

// The console's start: one-shot runs that rewrite kolv.ini, the CPU probe, the work root,
// logging, dumps, settings, the cache clean-up, then the main window and its event loop.

// The whole program; main only calls this. Result: the process exit code.
int kolvMain(int argc, char *argv[]);

// "%1.%2.%3-%4": major, minor, micro and the build stamp.
QString kolvVersionText();

// True when the arguments parse and ask for a one-shot run (-s, -o or the version), which needs no display.
bool isOneShotRun(const QStringList &arguments);
// True when the window would need an X display that is not there (xcb platform, DISPLAY empty).
bool displayMissing(const QStringList &arguments);

// Runs the probe beside the program; shows the error box and returns false when it fails.
bool checkRunEnvironment();
// The same with the probe named by its path (tests point it at stand-ins).
bool checkRunEnvironment(const QString &probeProgram);
// The error text for a probe exit code; empty for 0.
QString probeFailureText(int code);

// A modal critical box "错误" with one button "确定" and no parent; returns when it is closed.
void showErrorBox(const QString &text);
// The same as an information box "提示".
void showTipBox(const QString &text);

// Documents/SELK/<application name>.
QString kolvWorkRoot();

// Removes every day folder in cacheDir last modified before today; the folder itself stays.
// Symbolic links are judged and removed as links, never followed.
void cleanCacheFolder(const QString &cacheDir);
// The lock "kolv.lock" in the work root (the root made when missing), taken for this console when
// it can be. A lock that names no running console is taken over: one left by a console that ended
// without releasing it, and one whose content cannot be read once it is older than any console
// takes to write it.
struct WorkRootLock
{
    enum State {
        Held,        // held while file lives
        InUse,       // another console that still runs holds it
        Unavailable, // cannot be taken: no regular file at the path, a root that cannot be written, ...
    };
    State state = Unavailable;
    QString path;
    std::unique_ptr<QLockFile> file;
};
WorkRootLock lockWorkRoot(const QString &root);

// Removes the output photos that an earlier run of the console left in imgDir: files named as its
// request keys ("kolv", 14 digits, ".jpg") last modified before since. The single review's
// img.<suffix>, other clients' outputs and folders stay; links are removed as links.
void cleanImageFolder(const QString &imgDir, const QDateTime &since);
