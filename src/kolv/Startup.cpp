#include "Startup.h"

#include "KolvResources.h"
#include "MainWindow.h"
#include "common/dump/Dump.h"
#include "common/log/Logger.h"
#include "kolv/Config/AppConfig.h"
#include "kolv/Config/UserConfig.h"
#include "kolv/Config/WorkFolders.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QDate>
#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QMessageBox>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QSysInfo>

#include <sys/stat.h>

#include <cstdio>
#include <memory>

namespace {

const char *const kBuildStamp = "220331140230";
const char *const kIniFile = "kolv.ini";

// Instruction sets by the probe's exit codes 100-107.
const char *const kInstructionSets[] = {"MMX", "SSE", "SSE2", "SSE3", "SSSE3", "SSE4_1", "SSE4_2", "POPCNT"};

void addOptions(QCommandLineParser &parser)
{
    parser.addVersionOption();
    parser.addOption(QCommandLineOption(QStringLiteral("s"), QStringLiteral("load preset"), QStringLiteral("s"),
                                        QStringLiteral("0")));
    parser.addOption(QCommandLineOption(QStringLiteral("o"), QStringLiteral("load overset"), QStringLiteral("o")));
    parser.addOption(QCommandLineOption(QStringLiteral("d")));
}

// Rebuilds kolv.ini from the defaults and lays the file's known keys over it.
int overlayRun(const QString &file)
{
    const QFileInfo info(file);
    if (!info.isFile()) {
        qCritical().noquote() << QStringLiteral("文件不存在 %1").arg(file);
        return -1;
    }
    QFile probe(file);
    if (!probe.open(QIODevice::ReadOnly)) {
        // Reading nothing would reset kolv.ini to the defaults; leave it as it is.
        qCritical().noquote() << "Overlay file unreadable:" << file << probe.errorString();
        return -1;
    }
    probe.close();
    // Read before kolv.ini goes, so kolv.ini can be laid over its own defaults.
    const QVariantMap other = CAppConfig::readOverlay(file);
    QFile::remove(QString::fromLatin1(kIniFile));
    CAppConfig &config = CAppConfig::instance();
    config.init(QString::fromLatin1(kIniFile), 0);
    config.overset(other, file);
    return 0;
}

// Rebuilds kolv.ini from the defaults and the values of preset n.
int presetRun(const QString &value)
{
    bool ok = false;
    int n = value.toInt(&ok, 10);
    if (!ok)
        n = 0;
    QFile::remove(QString::fromLatin1(kIniFile));
    CAppConfig::instance().init(QString::fromLatin1(kIniFile), n);
    return 0;
}

} // namespace

QString kolvVersionText()
{
    return QStringLiteral("%1.%2.%3-%4")
        .arg(KOLV_VERSION_MAJOR)
        .arg(KOLV_VERSION_MINOR)
        .arg(KOLV_VERSION_MICRO)
        .arg(QLatin1String(kBuildStamp));
}

bool isOneShotRun(const QStringList &arguments)
{
    QCommandLineParser parser;
    addOptions(parser);
    if (!parser.parse(arguments))
        return false;
    return parser.isSet(QStringLiteral("o")) || parser.isSet(QStringLiteral("s")) ||
           parser.isSet(QStringLiteral("version"));
}

bool displayMissing(const QStringList &arguments)
{
    QString platform = qEnvironmentVariable("QT_QPA_PLATFORM");
    for (int i = 1; i + 1 < arguments.size(); ++i)
        if (arguments.at(i) == QLatin1String("-platform") || arguments.at(i) == QLatin1String("--platform"))
            platform = arguments.at(i + 1);
    // "xcb:option" and fallback lists: the first name decides.
    platform = platform.section(QLatin1Char(';'), 0, 0).section(QLatin1Char(':'), 0, 0).trimmed();
    if (!platform.isEmpty() && platform != QLatin1String("xcb"))
        return false;
    return qEnvironmentVariableIsEmpty("DISPLAY");
}

QString probeFailureText(int code)
{
    if (code == 0)
        return QString();
    if (code >= 100 && code <= 107)
        return QStringLiteral("当前设备不支持指令集\"%1\", 无法正常运行").arg(QLatin1String(kInstructionSets[code - 100]));
    return QStringLiteral("运行环境检测失败[%1]，请联系管理员").arg(code);
}

namespace {

void showBox(QMessageBox::Icon icon, const QString &title, const QString &text)
{
    QMessageBox box(icon, title, text);
    box.addButton(QStringLiteral("确定"), QMessageBox::AcceptRole);
    box.exec();
}

} // namespace

void showErrorBox(const QString &text)
{
    showBox(QMessageBox::Critical, QStringLiteral("错误"), text);
}

void showTipBox(const QString &text)
{
    showBox(QMessageBox::Information, QStringLiteral("提示"), text);
}

bool checkRunEnvironment(const QString &probeProgram)
{
    // No arguments, and no shell: the path is taken as it is.
    const int code = QProcess::execute(probeProgram, QStringList());
    if (code == 0)
        return true;
    showErrorBox(probeFailureText(code));
    return false;
}

bool checkRunEnvironment()
{
    return checkRunEnvironment(QCoreApplication::applicationDirPath() + QStringLiteral("/opencvtest"));
}

QString kolvWorkRoot()
{
    return QStringLiteral("%1/%2/%3")
        .arg(QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation), QStringLiteral("SELK"),
             QCoreApplication::applicationName());
}

void cleanCacheFolder(const QString &cacheDir)
{
    const QFileInfoList entries =
        QDir(cacheDir).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden, QDir::NoSort);
    const QDate today = QDate::currentDate();
    for (const QFileInfo &entry : entries) {
        const QString path = entry.absoluteFilePath();
        // The entry's own date: a link is never followed, not even to date it.
        struct stat st;
        if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
            continue;
        if (QDateTime::fromSecsSinceEpoch(st.st_mtime).date() >= today)
            continue;
        const bool ok = S_ISLNK(st.st_mode) ? QFile::remove(path) : QDir(path).removeRecursively();
        qDebug() << "删除缓存文件夹" << path << ok;
    }
}

namespace {

// A console writes its lock right after creating it; an unreadable lock older than this (QLockFile's
// own stale time) is no console's that is still starting.
const int kUnreadableLockMs = 30000;

bool isRegularFile(const QString &path)
{
    struct stat st;
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISREG(st.st_mode);
}

} // namespace

WorkRootLock lockWorkRoot(const QString &root)
{
    WorkRootLock out;
    QDir().mkpath(root);
    out.path = root + QStringLiteral("/kolv.lock");
    out.file.reset(new QLockFile(out.path));
    QLockFile &lock = *out.file;
    // Only a holder that no longer runs makes a readable lock stale, however long a console has run.
    lock.setStaleLockTime(0);
    bool taken = lock.tryLock(0);
    qint64 pid = 0;
    QString host, app;
    const bool regular = !taken && lock.error() == QLockFile::LockFailedError && isRegularFile(out.path);
    const bool readable = regular && lock.getLockInfo(&pid, &host, &app);
    if (regular && !readable) {
        // QLockFile removes it only while no process holds it (a running console keeps it locked).
        lock.setStaleLockTime(kUnreadableLockMs);
        taken = lock.tryLock(0);
        lock.setStaleLockTime(0);
        if (taken)
            qWarning() << "unreadable lock taken over" << out.path;
    } else if (readable && pid == QCoreApplication::applicationPid()
               && (host.isEmpty() || host == QSysInfo::machineHostName())) {
        // Left by an earlier console whose process number this one got again: it names no running
        // console, but QLockFile takes this process for its holder.
        QLockFile removing(out.path + QStringLiteral(".rmlock"));
        qint64 again = 0;
        if (removing.tryLock(0) && lock.getLockInfo(&again, &host, &app) && again == pid && lock.removeStaleLockFile())
            taken = lock.tryLock(0);
        if (taken)
            qWarning() << "lock of an earlier run taken over" << out.path;
    }
    if (taken) {
        out.state = WorkRootLock::Held;
        return out;
    }
    if (regular && lock.error() == QLockFile::LockFailedError) {
        out.state = WorkRootLock::InUse;
        if (lock.getLockInfo(&pid, &host, &app))
            qWarning() << "work root in use" << root << "pid:" << pid << host;
        else // young (a console may be writing it this moment), or kept locked by its console
            qWarning() << "work root in use" << root << "lock unreadable";
    } else {
        out.state = WorkRootLock::Unavailable;
        qWarning() << "work root cannot be locked" << out.path << lock.error();
    }
    return out;
}

void cleanImageFolder(const QString &imgDir, const QDateTime &since)
{
    // The console's request keys: what another client or the single review left is not ours.
    static const QRegularExpression ownOutput(QStringLiteral("^kolv[0-9]{14}\\.jpg$"));
    const QFileInfoList entries = QDir(imgDir).entryInfoList(
        QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot, QDir::NoSort);
    const qint64 limit = since.toMSecsSinceEpoch();
    for (const QFileInfo &entry : entries) {
        if (!ownOutput.match(entry.fileName()).hasMatch())
            continue;
        const QString path = entry.absoluteFilePath();
        struct stat st;
        if (::lstat(QFile::encodeName(path).constData(), &st) != 0 || S_ISDIR(st.st_mode))
            continue;
        if (qint64(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000 >= limit)
            continue;
        const bool ok = QFile::remove(path);
        qDebug() << "删除输出图片" << path << ok;
    }
}

int kolvMain(int argc, char *argv[])
{
    const QDateTime started = QDateTime::currentDateTime();
    // The command line decides the application class, so the one-shot runs need no display.
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    bool gui = !isOneShotRun(arguments);
    if (gui && displayMissing(arguments)) {
        QCommandLineParser check;
        addOptions(check);
        if (check.parse(arguments)) {
            std::fprintf(stderr, "kolv: no display to open the window on (DISPLAY is not set).\n"
                                 "Start it in a desktop session; -s, -o and -v work without one.\n");
            return 1;
        }
        gui = false; // the parser reports the bad arguments below and ends
    }
    std::unique_ptr<QCoreApplication> app(gui ? new QApplication(argc, argv) : new QCoreApplication(argc, argv));

    // kolv.ini, the probe and the worker are found beside the program.
    QDir::setCurrent(QCoreApplication::applicationDirPath());
    QCoreApplication::setApplicationVersion(kolvVersionText());

    QCommandLineParser parser;
    addOptions(parser);
    parser.process(*app);

    if (parser.isSet(QStringLiteral("o")))
        return overlayRun(parser.value(QStringLiteral("o")));
    if (parser.isSet(QStringLiteral("s")))
        return presetRun(parser.value(QStringLiteral("s")));

    auto *guiApp = qobject_cast<QApplication *>(app.get());
    if (!guiApp)
        return 1;

    if (!checkRunEnvironment())
        return 0;

    kolvInitResources();
    guiApp->setStyleSheet(QStringLiteral("file:///:/qss/kolv.qss"));
    setBatchEdition(parser.isSet(QStringLiteral("d")));

    const WorkFolders folders = WorkFolders::under(kolvWorkRoot());
    folders.publish();
    // One console per work root: a second one would take up the first one's running task and share
    // its request keys and output photos. Nothing in the root is touched before the lock is held.
    const WorkRootLock rootLock = lockWorkRoot(folders.root);
    if (rootLock.state == WorkRootLock::InUse) {
        showTipBox(QStringLiteral("客户端已在运行，请勿重复打开\n工作目录：%1").arg(QDir::toNativeSeparators(folders.root)));
        return 1;
    }
    if (rootLock.state != WorkRootLock::Held) {
        const QString text = QStringLiteral("无法锁定工作目录：%1").arg(QDir::toNativeSeparators(rootLock.path));
        qWarning().noquote() << text;
        showTipBox(text);
        return 1;
    }
    QDir().mkpath(folders.img);

    Logger::Config logConfig;
    logConfig.dir = folders.log;
    logConfig.level = 0;
    logConfig.console = true;
    std::unique_ptr<Logger> logger(new Logger(logConfig));

    Dump::init(folders.root + QStringLiteral("/dump"), QString());

    CAppConfig::instance().init(QString::fromLatin1(kIniFile), 0);
    CUserConfig::instance().init(QStringLiteral("%1/user.ini").arg(folders.root), 0);

    cleanCacheFolder(folders.cache);
    cleanImageFolder(folders.img, started);

    qInfo() << "Run as preset" << CAppConfig::instance().presetName();

    std::unique_ptr<MainWindow> window(new MainWindow());
    window->show();
    const int code = app->exec();
    window.reset();
    logger.reset();
    return code;
}
