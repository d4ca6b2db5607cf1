/*
 * Gives the main-window tests their shared helpers: small file utilities, an Answerer that polls
 * for modal boxes and file dialogs and answers them from queued lists, and the WindowTest fixture.
 * SetUp builds a fresh folder tree per test under the temp folder, points the application
 * properties and both config files there, and exports the STUB_* variables that the stub worker
 * reads. open builds and shows the window, and closeWindow destroys it and waits for the stub
 * processes to end. The stub's log file joins the two sides: its "start <pid>" lines feed
 * stubsAlive, and its "req <json>" lines feed stubRequests.
 */
#include "WindowTestUtil.h"

#include "common/protocol/Package.h"
#include "kolv/Config/AppConfig.h"
#include "kolv/Config/UserConfig.h"

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileDialog>
#include <QImage>
#include <QLineEdit>
#include <QThread>

#include <signal.h>

bool makePhoto(const QString &path, const QColor &color)
{
    // A solid 60x80 picture; the format comes from the suffix, so "png" saves as PNG and any other
    // suffix, such as jpg or jpeg, saves as JPG.
    QImage img(60, 80, QImage::Format_RGB32);
    img.fill(color);
    // The parent folder is made first; mkpath's result is ignored because save reports any failure
    // itself.
    QDir().mkpath(QFileInfo(path).absolutePath());
    const QString suffix = QFileInfo(path).suffix().toLower();
    return img.save(path, suffix == QLatin1String("png") ? "PNG" : "JPG");
}

bool writeText(const QString &path, const QByteArray &text)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    // True only when the file opened and every byte was written; Truncate replaces any older
    // content.
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(text) == text.size();
}

QByteArray readAll(const QString &path)
{
    QFile f(path);
    // A missing file and an empty file both give an empty array.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QStringList names(const QString &dir)
{
    // Hidden files count too, folders never do, and the list is sorted by name.
    return QDir(dir).entryList(QDir::Files | QDir::Hidden, QDir::Name);
}

Answerer::Answerer()
{
    // Answers come only while the test runs the event loop, for example inside a modal exec,
    // checked every 30 ms.
    connect(&timer, &QTimer::timeout, this, &Answerer::poll);
    timer.start(30);
}

void Answerer::poll()
{
    QWidget *w = QApplication::activeModalWidget();
    if (auto *box = qobject_cast<QMessageBox *>(w)) {
        // A box that is modal but not yet shown is left for a later tick.
        if (!box->isVisible())
            return;
        Box seen{box->icon(), box->windowTitle(), box->text(), {}, box->parentWidget() == nullptr,
                 box->isModal() || box->windowModality() != Qt::NonModal};
        for (QAbstractButton *b : box->buttons())
            seen.buttons << b->text();
        boxes << seen;
        // Takes the next queued text; the first button is pressed unless a button's text equals
        // it, and with several equal texts the last one wins.
        const QString want = boxAnswers.isEmpty() ? QString() : boxAnswers.takeFirst();
        QAbstractButton *press = box->buttons().value(0);
        for (QAbstractButton *b : box->buttons()) {
            if (b->text() == want)
                press = b;
        }
        // A box without buttons stays open, and each later tick records it again.
        if (press)
            press->click();
    } else if (auto *dlg = qobject_cast<QFileDialog *>(w)) {
        if (!dlg->isVisible())
            return;
        dialogTitles << dlg->windowTitle();
        dialogFilters << dlg->nameFilters().join(QLatin1Char(';'));
        const QString path = fileAnswers.isEmpty() ? QString() : fileAnswers.takeFirst();
        // An empty queue or an empty entry rejects the dialog, which counts as a cancel.
        if (path.isEmpty()) {
            dlg->reject();
            return;
        }
        dlg->selectFile(path);
        // selectFile leaves the name field alone while it has the focus.
        if (auto *edit = dlg->findChild<QLineEdit *>(QStringLiteral("fileNameEdit")))
            edit->setText(path);
        static_cast<QDialog *>(dlg)->accept(); // QFileDialog::accept checks the chosen path
    }
}

namespace {

// The ini files in the temp folder are shared by every test, so each key the tests rely on is set
// back to a known value.
void resetSettings()
{
    CAppConfig &cfg = CAppConfig::instance();
    cfg.set("App/Area", 0);
    cfg.set("App/MSourceType", 0);
    cfg.set("App/VerifyHost", QString());
    cfg.set("Ui/SwitchLabelEnable", 0);
    cfg.set("Ui/SwitchDefault", 1);
    cfg.set("Face/NoGlass", 1);
    cfg.set("Bg/Color", QStringLiteral("#FFFFFF"));
    cfg.set("Review/StretchEnable", 1);
    cfg.set("Review/SkipVerifyEnable", 0);
    cfg.set("Review/SaveTempImageEnable", 0);
}

} // namespace

void WindowTest::SetUp()
{
    static int serial = 0;
    // Each test in the process gets its own folder, case1, case2 and so on, so copies and outputs
    // never meet.
    root = QStringLiteral("%1/case%2").arg(QDir::tempPath()).arg(++serial);
    workDir = root + "/work";
    imgDir = workDir + "/img";
    outRoot = root + "/out";
    photos = root + "/photos";
    ASSERT_TRUE(QDir().mkpath(imgDir));
    ASSERT_TRUE(QDir().mkpath(photos));

    // Without this, closing the window between tests would quit the application.
    qApp->setQuitOnLastWindowClosed(false);
    qApp->setProperty("TmpDir", workDir);
    qApp->setProperty("ImgDir", imgDir);
    qApp->setProperty("IsMulti", false);
    CAppConfig::instance().init(QDir::tempPath() + "/kolv.ini");
    CUserConfig::instance().init(QDir::tempPath() + "/user.ini");
    // Reset runs after init so that it overrides whatever an earlier test left in the shared
    // files.
    resetSettings();
    CUserConfig::instance().set("User/OutPutDir", outRoot);

    // The stub reads these: its output folder, its log, and a delay of 0 ms, so it replies at
    // once.
    qputenv("STUB_IMG_DIR", imgDir.toLocal8Bit());
    qputenv("STUB_LOG", (root + "/stub.log").toLocal8Bit());
    qputenv("STUB_DELAY_MS", "0");
}

void WindowTest::TearDown()
{
    // The window goes first so the stub can end on its own; any stub still listed as running is
    // then killed.
    closeWindow();
    // A stand-in still running belongs to this test: end it by its id.
    for (qint64 pid : stubsAlive())
        ::kill(pid, SIGKILL);
}

QList<qint64> WindowTest::stubsAlive() const
{
    QList<qint64> out;
    for (const QByteArray &line : readAll(root + "/stub.log").split('\n')) {
        if (!line.startsWith("start "))
            continue;
        const QByteArray pid = line.split(' ').value(1);
        // The pid is only taken if /proc still names the stub in its command line, so a pid reused
        // by another program is never counted; this relies on Linux's /proc.
        if (readAll("/proc/" + pid + "/cmdline").contains("kolv_stub_grell"))
            out << pid.toLongLong();
    }
    return out;
}

MainWindow *WindowTest::open(const QString &program, const std::function<void(MainWindow *)> &beforeStart)
{
    // An empty program means the stub worker.
    win = std::make_unique<MainWindow>(nullptr, program.isEmpty() ? QStringLiteral(KOLV_STUB_GRELL) : program);
    if (beforeStart)
        beforeStart(win.get());
    win->show();
    // afterCreated is queued behind the tab bar's collection of its buttons.
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    return win.get();
}

void WindowTest::closeWindow()
{
    if (!win)
        return;
    win->close();
    // Resetting the pointer destroys the window, which closes its connection to the stub.
    win.reset();
    // The stand-in goes with its connection; wait so the next window never meets it.
    waitFor([this] { return stubsAlive().isEmpty(); }, kNeverMs);
}

QStringList WindowTest::stubRequests() const
{
    QStringList out;
    for (const QByteArray &line : readAll(root + "/stub.log").split('\n')) {
        if (!line.startsWith("req "))
            continue;
        StReq_PhotoReview req;
        // Skips the 4-character "req " prefix; lines that fail to decode are skipped, and each
        // decoded request adds its photo path.
        if (xpack::json_decode(line.mid(4), req))
            out << req.data.img;
    }
    return out;
}
