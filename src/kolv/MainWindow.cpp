#include "MainWindow.h"

#include "CFrameless.h"
#include "CTabBar.h"
#include "GrellChannel.h"
#include "HistoryDB.h"
#include "InfoDialog.h"
#include "NetVerify.h"
#include "PhotoSource.h"
#include "TaskCounter.h"
#include "TaskDB.h"
#include "kolv/Config/AppConfig.h"
#include "kolv/Config/UserConfig.h"
#include "ui_MainWindow.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDateTime>
#include <QDebug>
#include <QDesktopServices>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QImageReader>
#include <QMessageBox>
#include <QPixmap>
#include <QPushButton>
#include <QUrl>

namespace {

const char kHint[] = "原照片建议为标准证件照，文件大小不小于20k，照片清晰。\n"
                     "通过审核的照片才能正常上传，否则无法完成注册和报名。严禁小照片放大后使用。";
const char kDbError[] = "无法打开记录文件，请联系管理员";
const char kOutDirError[] = "无法创建输出文件夹：%1";
// Edition titles in lb_version.
const char kAreaTitle[] = "证件照合规审核系统（地区版）";
const char kGeneralTitle[] = "证件照合规审核系统";

bool isMulti()
{
    return qApp->property("IsMulti").toBool();
}

// Both name the same existing file (a missing file is nobody's photo).
bool sameFile(const QString &a, const QString &b)
{
    const QString ca = QFileInfo(a).canonicalFilePath();
    return !ca.isEmpty() && ca == QFileInfo(b).canonicalFilePath();
}

// "%1/%2.%3", or with "_n" after the base name when that file is already taken.
QString freeName(const QString &folder, const QString &base, const QString &suffix)
{
    QString path = QStringLiteral("%1/%2.%3").arg(folder, base, suffix);
    for (int n = 1; QFileInfo::exists(path) || QFileInfo(path).isSymLink(); ++n)
        path = QStringLiteral("%1/%2_%3.%4").arg(folder, base, QString::number(n), suffix);
    return path;
}

void runBox(QMessageBox &box)
{
    box.setWindowModality(Qt::ApplicationModal);
    box.exec();
}

} // namespace

void showImage(QLabel *label, const QString &path)
{
    if (!QFileInfo::exists(path)) {
        label->setText(QStringLiteral("文件不存在"));
        return;
    }
    QImageReader reader(path);
    reader.setAutoTransform(true);
    label->setPixmap(QPixmap::fromImage(reader.read()));
}

MainWindow::MainWindow(QWidget *parent, const QString &workerProgram)
    : QMainWindow(parent)
    , ui(new Ui::MainWindow)
    , channel(new GrellChannel(1, workerProgram))
{
    (new CFrameless(this))->attach(this);
    ui->setupUi(this);

    connect(ui->btn_close, &QToolButton::released, this, &MainWindow::onBtnClose);
    connect(ui->btn_quit, &QPushButton::released, this, &MainWindow::onBtnClose);
    connect(ui->btn_quit_2, &QPushButton::released, this, &MainWindow::onBtnClose);
    connect(ui->btn_doOne, &QPushButton::released, this, &MainWindow::onBtnDoOneReleased);
    connect(ui->btn_doMany, &QPushButton::released, this, &MainWindow::onBtnDoManyReleased);
    connect(ui->btn_dir, &QPushButton::released, this, &MainWindow::onBtnDirReleased);
    connect(ui->btn_save, &QPushButton::released, this, &MainWindow::onBtnSaveReleased);
    connect(ui->btn_info, &QPushButton::released, this, &MainWindow::onBtnInfoReleased);
    connect(ui->switch_stack, &CTabBar::clicked, ui->stack, &QStackedWidget::setCurrentIndex);

    ui->lb_info->setText(QStringLiteral("<p style='line-height:120%'>%1</p>")
                             .arg(QString::fromUtf8(kHint))
                             .replace(QLatin1String("\n"), QLatin1String("<br/>")));

    ui->btn_save->setEnabled(false);
    ui->btn_dir->setEnabled(false);

    const CAppConfig &cfg = CAppConfig::instance();
    const bool area1 = cfg.getInt("App/Area", 0) == 1;
    ui->lb_version->setText(QStringLiteral("%1  V %2")
                                .arg(QString::fromUtf8(area1 ? kAreaTitle : kGeneralTitle),
                                     QCoreApplication::applicationVersion()));
    ui->icon->setPixmap(QPixmap(area1 ? QStringLiteral(":/img/logo.png") : QStringLiteral(":/img/logo2.png")));

    connect(this, &MainWindow::requestPhotoReview, channel.get(), &GrellChannel::requset);
    connect(channel.get(), &GrellChannel::begin, this, &MainWindow::onBeginPhotoReview);
    connect(channel.get(), &GrellChannel::reply, this, &MainWindow::onReplyPhotoReview);
    connect(channel.get(), &GrellChannel::error, this, &MainWindow::showError);

    counter = new TaskCounter(0, this);

    const bool multi = isMulti();
    ui->switch_stack->setVisible(multi);
    setWindowTitle(multi ? QStringLiteral("照片合规批量处理客户端") : QStringLiteral("照片合规处理客户端"));
    if (!(multi && cfg.getBool("Ui/SwitchLabelEnable", 0)))
        ui->lb_switch->hide();

    info = new InfoDialog(this);
    ui->pic_1->installEventFilter(this);
    ui->pic_2->installEventFilter(this);

    QMetaObject::invokeMethod(this, "afterCreated", Qt::QueuedConnection);
}

MainWindow::~MainWindow()
{
    // Pending results are stored before the history and the channel go.
    taskDb.reset();
    history.reset();
    channel.reset();
}

void MainWindow::setBusy(bool busy)
{
    ui->switch_stack->setEnabled(!busy);
    ui->btn_doOne->setEnabled(!busy);
    ui->btn_doMany->setEnabled(!busy);
    ui->btn_save->setEnabled(!busy && canSave);
    ui->btn_dir->setEnabled(!busy && canOpenDir);
}

void MainWindow::showTip(const QString &text)
{
    QMessageBox box(QMessageBox::Information, QStringLiteral("提示"), text, QMessageBox::Ok);
    box.button(QMessageBox::Ok)->setText(QStringLiteral("确定"));
    runBox(box);
}

void MainWindow::showError(const QString &text)
{
    qCritical() << text;
    QMessageBox box(QMessageBox::Critical, QStringLiteral("错误"), text, QMessageBox::Ok);
    box.button(QMessageBox::Ok)->setText(QStringLiteral("确定"));
    runBox(box);
    close();
}

bool MainWindow::showQuestion(const QString &text)
{
    QMessageBox box(QMessageBox::Question, QStringLiteral("提示"), text, QMessageBox::Ok | QMessageBox::Cancel);
    box.button(QMessageBox::Ok)->setText(QStringLiteral("是"));
    box.button(QMessageBox::Cancel)->setText(QStringLiteral("否"));
    runBox(box);
    return box.clickedButton() == box.button(QMessageBox::Ok);
}

void MainWindow::afterCreated()
{
    const CAppConfig &cfg = CAppConfig::instance();
    const bool multi = isMulti();
    if (multi)
        ui->switch_stack->setCurrentIndex(cfg.getInt("Ui/SwitchDefault", 1));

    if (cfg.getInt("App/Area", 0) == 1) {
        setBusy(true);
        mhttp::NetVerify verify;
        if (!verify.verify()) {
            // Nothing may be reviewed in this run.
            ui->lb_conn->setText(QStringLiteral("网络未连接"));
            return;
        }
        ui->lb_conn->setText(QStringLiteral("网络已连接"));
        setBusy(false);
    } else {
        ui->lb_conn->hide();
    }
    if (!multi)
        return;

    if (!openHistory())
        return;
    history->remain(20);
    const QString id = history->current();
    if (id.isEmpty())
        return;
    qDebug() << "unfinished task" << id;
    if (showQuestion(QStringLiteral("检测到未完成任务，是否继续？"))) {
        setBusy(true);
        doMany(QString(), id);
        setBusy(false);
    }
}

void MainWindow::closeEvent(QCloseEvent *event)
{
    // Stops a running batch; the review in flight is not waited for.
    closing = true;
    if (waiting)
        waiting->quit();
    QMainWindow::closeEvent(event);
}

bool MainWindow::eventFilter(QObject *watched, QEvent *event)
{
    if ((watched == ui->pic_1 || watched == ui->pic_2) && event->type() == QEvent::MouseButtonRelease)
        onBtnInfoReleased();
    return QMainWindow::eventFilter(watched, event);
}

void MainWindow::onBtnClose()
{
    qInfo() << "User close";
    close();
}

void MainWindow::onBtnDoOneReleased()
{
    const QString path = QFileDialog::getOpenFileName(this, QStringLiteral("选择审核图片"), QString(),
                                                      QStringLiteral("图片(*.png *.jpg *.jpeg)"));
    if (path.isEmpty())
        return;
    ui->lb_msg->clear();
    batchMode = false;
    setBusy(true);
    doOne(path);
    setBusy(false);
}

void MainWindow::doOne(const QString &path)
{
    QEventLoop loop;
    connect(channel.get(), &GrellChannel::reply, &loop, &QEventLoop::quit);

    const QString key = QStringLiteral("kolv%1").arg(QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMddhhmmss")));
    StReq_PhotoReview req(key);
    const CAppConfig &cfg = CAppConfig::instance();
    req.data.img = path;
    req.data.detail = true;
    req.data.stretch = cfg.getBool("Review/StretchEnable", 1);
    req.data.glasses = cfg.getBool("Face/NoGlass", 1);
    req.data.bgColor = cfg.getString("Bg/Color", QStringLiteral("#FFFFFF"));
    req.data.skipValidate = cfg.getBool("Review/SkipVerifyEnable", 0);
    req.data.bBoxTmp = cfg.getBool("Review/SaveTempImageEnable", 0);

    waiting = &loop;
    reviewPath = path;
    emit requestPhotoReview(req);
    // A close during the emit has already given up on this reply.
    if (!closing)
        loop.exec();
    waiting = nullptr;
}

void MainWindow::onBeginPhotoReview(const QString &path)
{
    showImage(ui->pic_1, path);
    ui->pic_2->setText(QStringLiteral("审核中"));
    lastResultFile.clear();
}

QString MainWindow::fileResult(bool ok, const QString &src, const QString &res)
{
    const QString suffix = QFileInfo(res).suffix();
    // Never move the operator's own photo away: a result that names the source is copied.
    const auto take = [&](const QString &target) {
        return (ok && !sameFile(res, src)) ? QFile::rename(res, target) : QFile::copy(ok ? res : src, target);
    };

    if (!batchMode) {
        const QString target = QStringLiteral("%1/img.%2").arg(qApp->property("ImgDir").toString(), suffix);
        if (sameFile(target, src)) {
            // The photo under review is img.<suffix> itself: keep it, the result stays under its own name.
            return ok ? res : QString();
        }
        QFile::remove(target);
        if (ok && !take(target))
            qWarning() << "file result failed" << res << target;
        return ok ? target : QString();
    }

    const QString folder = QStringLiteral("%1/%2").arg(outDir, ok ? QStringLiteral("Success") : QStringLiteral("Failure"));
    // a.png and a.jpg of one task both keep their result: a taken name gets a number.
    const QString target = freeName(folder, QFileInfo(src).baseName(), suffix);
    if (!take(target))
        qWarning() << "file result failed" << (ok ? res : src) << target;
    return target;
}

void MainWindow::onReplyPhotoReview(const StRep_PhotoReview &rep)
{
    const bool ok = rep.code == ErrOk;
    QString src = rep.data.srcFile;
    QString res = rep.data.imgFile;
    QString detail = rep.data.detail;
    if (src.isEmpty() && waiting) {
        // A bare error reply (the worker failed inside) names no photo: it is the one in flight,
        // and its reason is the code's text, as the worker gives it otherwise.
        src = reviewPath;
        if (res.isEmpty())
            res = src;
        if (!ok && detail.isEmpty())
            detail = rep.msg;
    }

    if (!waiting) {
        // The review was given up (the window closed): nothing is filed or counted, so a
        // continued task reviews the photo again.
        qDebug() << "reply dropped" << rep.key << src;
        if (ok && !res.isEmpty() && !sameFile(res, src))
            QFile::remove(res);
        return;
    }

    const QString target = fileResult(ok, src, res);
    if (ok) {
        showImage(ui->pic_2, target);
        lastResultFile = target;
        canSave = true;
    } else {
        QStringList lines = {QFileInfo(src).fileName(), QStringLiteral("-- 审核失败 --")};
        const QStringList reasons = detail.split(QLatin1Char(','), Qt::SkipEmptyParts);
        for (const QString &reason : reasons)
            lines << QStringLiteral("-- %1 --").arg(reason);
        ui->pic_2->setText(lines.join(QLatin1Char('\n')));
    }

    if (batchMode) {
        counter->add(ok);
        if (taskDb)
            taskDb->add({QFileInfo(src).fileName(), ok, detail});
        ui->lb_msg->setText(counter->text());
    }
}

void MainWindow::onBtnSaveReleased()
{
    if (lastResultFile.isEmpty())
        return;
    const QString path = QFileDialog::getSaveFileName(this, QStringLiteral("保存图片"), QString(),
                                                      QStringLiteral("图片(*.jpg)"));
    if (path.isEmpty() || sameFile(path, lastResultFile))
        return;
    QFile::remove(path);
    QFile::copy(lastResultFile, path);
}

void MainWindow::onBtnDoManyReleased()
{
    const QString dir = QFileDialog::getExistingDirectory(this, QStringLiteral("选择审核文件夹"), QString(),
                                                          QFileDialog::ShowDirsOnly);
    if (dir.isEmpty())
        return;
    setBusy(true);
    doMany(dir, QString());
    setBusy(false);
}

void MainWindow::onBtnDirReleased()
{
    QDesktopServices::openUrl(QUrl::fromLocalFile(outDir));
}

void MainWindow::onBtnInfoReleased()
{
    info->show();
}

bool MainWindow::makeOutDir(const QString &taskName)
{
    const QString root = CUserConfig::instance().getString("User/OutPutDir", qApp->property("ImgDir").toString());
    // The folder the error box names, never the one of an earlier task.
    outDir = QDir(root).filePath(taskName);
    // A missing output root is made; a task that could file nothing is refused.
    if (root.isEmpty() || !QDir().mkpath(root)) {
        qWarning() << "make output root failed" << root;
        return false;
    }
    const QDir rootDir(root);
    if (!rootDir.mkpath(taskName)) {
        qWarning() << "make task folder failed" << rootDir.filePath(taskName);
        return false;
    }
    outDir = QDir(rootDir.filePath(taskName)).absolutePath();
    const QDir out(outDir);
    if (!out.mkpath(QStringLiteral("Success")) || !out.mkpath(QStringLiteral("Failure"))) {
        qWarning() << "make result folders failed" << outDir;
        return false;
    }
    return true;
}

bool MainWindow::storedNames(QSet<QString> &names) const
{
    // -1 is no count: neither a cursor nor a start of the counter.
    if (taskDb->row() < 0)
        return false;
    const QList<TaskDB::Task> rows = taskDb->query();
    for (const TaskDB::Task &row : rows)
        names.insert(row.path);
    return true;
}

bool MainWindow::openHistory()
{
    if (!history)
        history.reset(new HistoryDB);
    if (!history->isOpen()) {
        showError(QString::fromUtf8(kDbError));
        return false;
    }
    return true;
}

void MainWindow::doMany(const QString &dir, QString id)
{
    closing = false;
    batchMode = true;

    if (!openHistory())
        return;

    PhotoSource source;
    HistoryDB::TaskInfo task;
    if (id.isEmpty()) {
        const int type = CAppConfig::instance().getInt("App/MSourceType", 0);
        QString listFile;
        if (type == PhotoSource::ListFile) {
            listFile = QFileDialog::getOpenFileName(this, QStringLiteral("选择照片列表文件"), QString(),
                                                    QStringLiteral("文本文件(*.txt)"));
            if (listFile.isEmpty())
                return;
            source.load({PhotoSource::ListFile, dir, listFile});
        } else {
            source.load({PhotoSource::Folder, dir, QString()});
        }
        if (source.count < 1) {
            qDebug() << "dir empty";
            return;
        }
        // Task names are whole seconds; two tasks of one second must not share a table.
        const qint64 secs = qMax(QDateTime::currentSecsSinceEpoch(), lastTaskSecs + 1);
        lastTaskSecs = secs;
        task.id = HistoryDB::newId();
        task.name = QString::number(secs);
        task.workpath = dir;
        task.listfile = listFile;
        task.startcount = 0;
        task.createtime = secs;
        task.sourcetype = type;
        if (!makeOutDir(task.name)) {
            showError(QString::fromUtf8(kOutDirError).arg(outDir.isEmpty() ? task.name : outDir));
            return;
        }
        history->add(task);
        id = task.id;
    } else {
        task = history->task(id);
        if (task.id.isEmpty()) {
            qWarning() << "任务信息丢失" << id;
            showTip(QStringLiteral("任务信息已丢失，请重新开始任务"));
            return;
        }
        qDebug() << "task continue" << task.name;
        source.load({task.sourcetype, task.workpath, task.listfile});
        if (!makeOutDir(task.name)) {
            showError(QString::fromUtf8(kOutDirError).arg(outDir));
            return;
        }
    }

    history->focus(id);

    taskDb.reset(new TaskDB(task.name));
    QSet<QString> stored;
    if (!taskDb->isOpen() || !storedNames(stored)) {
        taskDb.reset();
        showError(QString::fromUtf8(kDbError));
        return;
    }

    // A continued task skips the photos whose names are stored, wherever they now stand.
    counter->init(source.count);
    int n = 0;
    while (source.next()) {
        if (stored.contains(QFileInfo(source.current()).fileName()))
            ++n;
    }
    source.setIndex(0);
    counter->setPass(n);
    ui->lb_msg->setText(counter->text());

    int reviewed = 0;
    QElapsedTimer watch;
    watch.start();
    while (source.next() && !closing) {
        const QString path = source.current();
        const QString name = QFileInfo(path).fileName();
        if (stored.contains(name))
            continue;
        stored.insert(name);
        doOne(path);
        ++reviewed;
    }
    qDebug() << "review" << reviewed << "elapsed" << watch.elapsed();

    if (!closing)
        history->unfocus();

    ui->lb_msg->setText(QStringLiteral("任务已完成，正在导出报告..."));
    QCoreApplication::processEvents();
    QApplication::setOverrideCursor(Qt::WaitCursor);
    taskDb->commit();
    const QString report = QDir(outDir).filePath(QStringLiteral("Result.xlsx"));
    if (!taskDb->toXlsx(report))
        qWarning() << "export failed" << report;
    taskDb.reset();
    QApplication::restoreOverrideCursor();
    ui->lb_msg->setText(QStringLiteral("任务已完成，%1").arg(counter->text()));

    canOpenDir = true;
    closing = false;
}
