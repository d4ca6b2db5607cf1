/*
 * Runs the console's main window: a single-photo review and, when isBatchEdition holds, a folder
 * or list of photos reviewed one by one through a GrellChannel worker. Each review is sent as a
 * signal and awaited in a local QEventLoop kept in waiting, which the reply or a close quits.
 * onReplyPhotoReview files the result picture and, within a batch, counts and stores it. A batch
 * runs doMany, then createTask or resumeTask, then openResults, reviewPhotos and finishTask, with
 * the task row in HistoryDB and per-photo results in TaskDB. After each history call,
 * afterHistoryRebuild reports a file that was moved aside and, once the task is stored, writes it
 * again.
 */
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
#include "common/protocol/ReplacingFile.h"
#include "kolv/Config/AppConfig.h"
#include "kolv/Config/UserConfig.h"
#include "kolv/Config/WorkFolders.h"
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
#include <QSqlError>
#include <QUrl>

namespace {

const char kHint[] = "原照片建议为标准证件照，文件大小不小于20k，照片清晰。\n"
                     "通过审核的照片才能正常上传，否则无法完成注册和报名。严禁小照片放大后使用。";
const char kDbError[] = "无法打开记录文件，请联系管理员";
// %1 is the path the damaged record file was moved to.
const char kDbRebuilt[] = "记录文件已损坏，已另存为%1，并重新建立";
const char kOutDirError[] = "无法创建输出文件夹：%1";
const char kFolderGone[] = "照片文件夹已不存在，任务按已审核的照片结束：%1";
const char kListGone[] = "照片列表文件无法读取，任务按已审核的照片结束：%1";
const char kNoFileManager[] = "无法打开结果文件夹，结果保存在：%1";
const char kResultsGone[] = "结果文件夹已不存在：%1";
const char kSaveFailed[] = "照片保存失败：%1";
const char kNotStored[] = "%1条审核结果未能保存到记录文件，报告中已列出全部结果，下次启动时可继续任务";
// Edition titles in lb_version.
const char kAreaTitle[] = "证件照合规审核系统（地区版）";
const char kGeneralTitle[] = "证件照合规审核系统";

void runBox(QMessageBox &box)
{
    // Application modal, so no other window takes input while the box runs its own event loop.
    box.setWindowModality(Qt::ApplicationModal);
    box.exec();
}

// Copies from over the file at to through the one replacing writer: a copy that fails leaves what
// stood there, and a link there is replaced rather than written through.
bool copyOver(const QString &from, const QString &to)
{
    QFile source(from);
    // A source that cannot be opened leaves the bytes empty and the error set, so nothing is
    // written.
    const QByteArray bytes = source.open(QIODevice::ReadOnly) ? source.readAll() : QByteArray();
    if (source.error() != QFileDevice::NoError || !FW::replaceFile(to, bytes)) {
        qWarning() << "save photo failed" << from << to << source.errorString();
        return false;
    }
    return true;
}

} // namespace

void showImage(QLabel *label, const QString &path)
{
    if (!QFileInfo::exists(path)) {
        label->setText(QStringLiteral("文件不存在"));
        return;
    }
    QImageReader reader(path);
    // Applies the image's orientation tag, so a rotated camera photo shows upright.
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
    // The form's size, also where the platform's fonts are taller than the form was laid out for.
    setFixedSize(size());

    connect(ui->btn_close, &QToolButton::released, this, &MainWindow::onBtnClose);
    connect(ui->btn_quit, &QPushButton::released, this, &MainWindow::onBtnClose);
    connect(ui->btn_quit_2, &QPushButton::released, this, &MainWindow::onBtnClose);
    connect(ui->btn_doOne, &QPushButton::released, this, &MainWindow::onBtnDoOneReleased);
    connect(ui->btn_doMany, &QPushButton::released, this, &MainWindow::onBtnDoManyReleased);
    connect(ui->btn_dir, &QPushButton::released, this, &MainWindow::onBtnDirReleased);
    connect(ui->btn_save, &QPushButton::released, this, &MainWindow::onBtnSaveReleased);
    connect(ui->btn_info, &QPushButton::released, this, &MainWindow::onBtnInfoReleased);
    // The clicked tab index selects the stacked page directly, so tabs and pages must stay in the
    // same order.
    connect(ui->switch_stack, &CTabBar::clicked, ui->stack, &QStackedWidget::setCurrentIndex);

    // The label renders rich text, so the hint's newlines become <br/>.
    ui->lb_info->setText(QStringLiteral("<p style='line-height:120%'>%1</p>")
                             .arg(QString::fromUtf8(kHint))
                             .replace(QLatin1String("\n"), QLatin1String("<br/>")));

    ui->btn_save->setEnabled(false);
    ui->btn_dir->setEnabled(false);

    const CAppConfig &cfg = CAppConfig::instance();
    // App/Area 1 selects the area title and logo; any other value selects the general ones.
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

    const bool multi = isBatchEdition();
    ui->switch_stack->setVisible(multi);
    setWindowTitle(multi ? QStringLiteral("照片合规批量处理客户端") : QStringLiteral("照片合规处理客户端"));
    // The switch label shows only when multi holds and Ui/SwitchLabelEnable is set.
    if (!(multi && cfg.getBool("Ui/SwitchLabelEnable", 0)))
        ui->lb_switch->hide();

    info = new InfoDialog(this);
    ui->pic_1->installEventFilter(this);
    ui->pic_2->installEventFilter(this);

    // Queued, so afterCreated runs once the event loop is running; it may open message boxes and
    // run a whole batch.
    QMetaObject::invokeMethod(this, "afterCreated", Qt::QueuedConnection);
}

MainWindow::~MainWindow()
{
    // Pending results are stored before the history and the channel go.
    batch.results.reset();
    history.reset();
    channel.reset();
}

void MainWindow::setBusy(bool busy)
{
    ui->switch_stack->setEnabled(!busy);
    ui->btn_doOne->setEnabled(!busy);
    ui->btn_doMany->setEnabled(!busy);
    // Save needs a successful review (canSave). The results folder button needs an ended batch
    // whose folder still exists.
    ui->btn_save->setEnabled(!busy && canSave);
    ui->btn_dir->setEnabled(!busy && batch.ended && QFileInfo(batch.outDir).isDir());
}

void MainWindow::showTip(const QString &text)
{
    QMessageBox box(QMessageBox::Information, QStringLiteral("提示"), text, QMessageBox::Ok);
    box.button(QMessageBox::Ok)->setText(QStringLiteral("确定"));
    runBox(box);
}

void MainWindow::showError(const QString &text)
{
    alert(text);
    // Any error reported by the channel closes the window once the box is dismissed.
    close();
}

void MainWindow::alert(const QString &text)
{
    qCritical() << text;
    QMessageBox box(QMessageBox::Critical, QStringLiteral("错误"), text, QMessageBox::Ok);
    box.button(QMessageBox::Ok)->setText(QStringLiteral("确定"));
    runBox(box);
}

bool MainWindow::showQuestion(const QString &text)
{
    QMessageBox box(QMessageBox::Question, QStringLiteral("提示"), text, QMessageBox::Ok | QMessageBox::Cancel);
    box.button(QMessageBox::Ok)->setText(QStringLiteral("是"));
    box.button(QMessageBox::Cancel)->setText(QStringLiteral("否"));
    runBox(box);
    // Closing the box any other way counts as no.
    return box.clickedButton() == box.button(QMessageBox::Ok);
}

void MainWindow::afterCreated()
{
    const CAppConfig &cfg = CAppConfig::instance();
    const bool multi = isBatchEdition();
    if (multi)
        ui->switch_stack->setCurrentIndex(cfg.getInt("Ui/SwitchDefault", 1));

    if (cfg.getInt("App/Area", 0) == 1) {
        // The controls stay disabled for the check and are enabled again only if it passes.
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
    // Keeps only the 20 newest tasks; older ones lose their row and their result table.
    history->remain(20);
    const QString id = history->current();
    // No task has started in this run yet, so a rebuild is only reported. A rebuilt file has no
    // running task, which leaves id empty.
    afterHistoryRebuild(false);
    if (id.isEmpty())
        return;
    qDebug() << "unfinished task" << id;
    if (showQuestion(QStringLiteral("检测到未完成任务，是否继续？"))) {
        setBusy(true);
        // An empty dir with an id resumes the stored task instead of creating one.
        doMany(QString(), id);
        setBusy(false);
    }
}

void MainWindow::closeEvent(QCloseEvent *event)
{
    // Stops a running batch; the review in flight is not waited for.
    batch.stop = true;
    // Quitting the wait lets doOne return, so the batch loop sees stop.
    if (waiting)
        waiting->quit();
    QMainWindow::closeEvent(event);
}

bool MainWindow::eventFilter(QObject *watched, QEvent *event)
{
    // A release on either picture opens the guidance sheet; the event still passes on.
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
    // A single review is not part of a batch, so its reply is neither counted nor stored.
    batch.active = false;
    setBusy(true);
    doOne(path);
    setBusy(false);
}

void MainWindow::doOne(const QString &path)
{
    QEventLoop loop;
    connect(channel.get(), &GrellChannel::reply, &loop, &QEventLoop::quit);

    // The key is kolv followed by the current second as 14 digits in yyyyMMddhhmmss order.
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

    // waiting and reviewPath tell onReplyPhotoReview that the reply is still wanted and which
    // photo it belongs to.
    waiting = &loop;
    reviewPath = path;
    emit requestPhotoReview(req);
    // A close during the emit has already given up on this reply.
    if (!batch.stop)
        loop.exec();
    // Cleared after the wait, so a later reply is dropped.
    waiting = nullptr;
}

void MainWindow::onBeginPhotoReview(const QString &path)
{
    showImage(ui->pic_1, path);
    ui->pic_2->setText(QStringLiteral("审核中"));
    // Cleared at each start, so Save does nothing until this review succeeds.
    lastResultFile.clear();
}

QString MainWindow::fileResult(bool ok, const QString &src, const QString &res)
{
    // Within a batch, batch.files, opened on the output folder in openResults, decides where the
    // file goes.
    if (batch.active)
        return batch.files.file(ok, src, res);

    // A single review keeps one result, img.<suffix> in the work image folder; for example, a
    // result named r.jpg becomes <img folder>/img.jpg.
    const QString target = QStringLiteral("%1/img.%2").arg(WorkFolders::current().img, QFileInfo(res).suffix());
    if (sameFile(target, src)) {
        // The photo under review is img.<suffix> itself: keep it, the result stays under its own name.
        return ok ? res : QString();
    }
    // The previous result goes first, so a failed review leaves no img file behind.
    QFile::remove(target);
    // Never move the operator's own photo away: a result that names the source is copied.
    if (ok && !(sameFile(res, src) ? QFile::copy(res, target) : QFile::rename(res, target)))
        qWarning() << "file result failed" << res << target;
    // A failure returns empty, so nothing is shown as a picture.
    return ok ? target : QString();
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
        // Only a separate result file is removed; a result that is the source photo itself stays.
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
        // detail is a comma-separated list of reasons, each shown on its own line; empty pieces
        // are skipped, so "a,,b" gives two lines.
        const QStringList reasons = detail.split(QLatin1Char(','), Qt::SkipEmptyParts);
        for (const QString &reason : reasons)
            lines << QStringLiteral("-- %1 --").arg(reason);
        ui->pic_2->setText(lines.join(QLatin1Char('\n')));
    }

    if (batch.active) {
        // Counted even when there is no results store, so the counter can list more than the
        // report.
        counter->add(ok);
        if (batch.results)
            batch.results->add({QFileInfo(src).fileName(), ok, detail});
        ui->lb_msg->setText(counter->text());
    }
}

void MainWindow::onBtnSaveReleased()
{
    if (lastResultFile.isEmpty())
        return;
    const QString path = QFileDialog::getSaveFileName(this, QStringLiteral("保存图片"), QString(),
                                                      QStringLiteral("图片(*.jpg)"));
    // Nothing is done when no path was chosen or the target is the result file itself.
    if (path.isEmpty() || sameFile(path, lastResultFile))
        return;
    if (!copyOver(lastResultFile, path))
        alert(QString::fromUtf8(kSaveFailed).arg(QDir::toNativeSeparators(path)));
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
    // The folder may have been removed while the console was idle: it is not offered any longer.
    if (!QFileInfo(batch.outDir).isDir()) {
        qWarning() << "result folder gone" << batch.outDir;
        ui->btn_dir->setEnabled(false);
        showTip(QString::fromUtf8(kResultsGone).arg(QDir::toNativeSeparators(batch.outDir)));
        return;
    }
    // openUrl is false when nothing opens the folder; the path is then shown instead.
    if (!QDesktopServices::openUrl(QUrl::fromLocalFile(batch.outDir))) {
        qWarning() << "open result folder failed" << batch.outDir;
        showTip(QString::fromUtf8(kNoFileManager).arg(QDir::toNativeSeparators(batch.outDir)));
    }
}

void MainWindow::onBtnInfoReleased()
{
    info->show();
}

bool MainWindow::openHistory()
{
    // Created once and reused; one that failed to open closes the window through showError.
    if (!history)
        history.reset(new HistoryDB);
    if (!history->isOpen()) {
        showError(QString::fromUtf8(kDbError));
        return false;
    }
    afterHistoryRebuild(false);
    return true;
}

void MainWindow::afterHistoryRebuild(bool taskStored)
{
    const QString aside = history->takeDamagedFile();
    if (aside.isEmpty())
        return;
    // The task row and running mark were in the file moved aside, so they are written again into
    // the new one and the results store is reopened.
    if (taskStored) {
        history->restore(batch.task, batch.running);
        if (batch.results)
            batch.results->reopen();
    }
    showTip(QString::fromUtf8(kDbRebuilt).arg(QDir::toNativeSeparators(aside)));
}

void MainWindow::recoverResults()
{
    // Nothing to do unless the results store recorded an error.
    if (!batch.results || batch.results->damage().type() == QSqlError::NoError)
        return;
    // history judges the error of the results connection and moves the file aside when it marks
    // damage.
    if (history->rebuild(batch.results->damage()))
        afterHistoryRebuild(true);
}

void MainWindow::doMany(const QString &dir, QString id)
{
    // stop, active and running are reset before anything can fail.
    batch.stop = false;
    batch.active = true;
    batch.running = false;
    if (!openHistory())
        return;
    // An empty id creates a task from dir; otherwise dir is ignored and the stored task is
    // resumed.
    const bool ready = id.isEmpty() ? createTask(dir) : resumeTask(id);
    if (!ready || !openResults())
        return;
    reviewPhotos();
    finishTask();
}

bool MainWindow::createTask(const QString &dir)
{
    const int type = CAppConfig::instance().getInt("App/MSourceType", 0);
    QString listFile;
    // App/MSourceType selects a list file, asked for here, or a scan of dir.
    if (type == PhotoSource::ListFile) {
        listFile = QFileDialog::getOpenFileName(this, QStringLiteral("选择照片列表文件"), QString(),
                                                QStringLiteral("文本文件(*.txt)"));
        if (listFile.isEmpty())
            return false;
        batch.source.load({PhotoSource::ListFile, dir, listFile});
    } else {
        batch.source.load({PhotoSource::Folder, dir, QString()});
    }
    // An empty source stores no task.
    if (batch.source.count < 1) {
        qDebug() << "dir empty";
        return false;
    }

    HistoryDB::TaskInfo task;
    task.id = HistoryDB::newId();
    task.name = history->newTaskName();
    // No task is stored yet, so a rebuild caused by newTaskName is only reported.
    afterHistoryRebuild(false);
    task.workpath = dir;
    task.listfile = listFile;
    task.startcount = 0;
    // createtime comes from the name, so both hold the same second; name 1001 gives createtime
    // 1001.
    task.createtime = task.name.toLongLong();
    task.sourcetype = type;
    batch.task = task;
    // A task that could file nothing is refused before it is stored.
    if (!makeOutDir())
        return false;
    // If add rebuilds the file, the call after it stores the task again through restore.
    history->add(task);
    afterHistoryRebuild(true);
    return true;
}

bool MainWindow::resumeTask(const QString &id)
{
    batch.task = history->task(id);
    afterHistoryRebuild(false);
    // history->task returns an empty id when the row is missing or its name is not a task name.
    if (batch.task.id.isEmpty()) {
        qWarning() << "任务信息丢失" << id;
        showTip(QStringLiteral("任务信息已丢失，请重新开始任务"));
        return false;
    }
    qDebug() << "task continue" << batch.task.name;
    const HistoryDB::TaskInfo &task = batch.task;
    // When load fails, the task still goes on with whatever the source lists, and the later steps
    // end it with what is stored.
    if (!batch.source.load({task.sourcetype, task.workpath, task.listfile})) {
        // Nothing is left to review: the task ends with the results stored so far, and says why.
        const bool folderGone = !QFileInfo(task.workpath).isDir();
        qWarning() << "task source gone" << task.workpath << task.listfile;
        showTip(folderGone ? QString::fromUtf8(kFolderGone).arg(QDir::toNativeSeparators(task.workpath))
                           : QString::fromUtf8(kListGone).arg(QDir::toNativeSeparators(task.listfile)));
    }
    return makeOutDir();
}

bool MainWindow::makeOutDir()
{
    const QString name = batch.task.name;
    // User/OutPutDir, or the work image folder when it is unset.
    const QString root = CUserConfig::instance().getString("User/OutPutDir", WorkFolders::current().img);
    // The folder the error box names; "查看结果" keeps the last task's folder until this one is made.
    QString dir = QDir(root).filePath(name);
    // A missing output root is made; a task that could file nothing is refused, and the window stays.
    bool made = !root.isEmpty() && QDir().mkpath(root);
    if (made) {
        // For example, root out and task 1001 give the absolute path of out/1001, with Success and
        // Failure made inside it.
        dir = QDir(QDir(root).filePath(name)).absolutePath();
        const QDir out(dir);
        made = QDir(root).mkpath(name) && out.mkpath(QStringLiteral("Success")) && out.mkpath(QStringLiteral("Failure"));
    }
    if (!made) {
        qWarning() << "make output folder failed" << root << name;
        alert(QString::fromUtf8(kOutDirError).arg(dir.isEmpty() ? name : dir));
        return false;
    }
    batch.outDir = dir;
    return true;
}

bool MainWindow::openResults()
{
    // Opened first, so that what earlier runs stored is read before anything can move the file aside.
    batch.results.reset(new TaskDB(batch.task.name));
    // focus marks the task running and adds one to its stored startcount; the copy in batch.task
    // follows, so a restore keeps the same count.
    history->focus(batch.task.id);
    ++batch.task.startcount;
    batch.running = true;
    // A rebuild here stores the task again, marked running.
    afterHistoryRebuild(true);
    // A table found damaged is moved aside and rebuilt with what could still be read of it.
    recoverResults();
    batch.stored.clear();
    // -1 is no count: neither a cursor nor a start of the counter.
    if (!batch.results->isOpen() || batch.results->row() < 0) {
        batch.results.reset();
        showError(QString::fromUtf8(kDbError));
        return false;
    }
    for (const TaskDB::Task &row : batch.results->results())
        ++batch.stored[row.path];
    batch.files.open(batch.outDir);

    // A continued task skips as many reviews of each photo name as it has stored, wherever the
    // photo now stands; a list that names a photo twice has it reviewed twice.
    QHash<QString, int> left = batch.stored;
    int skipped = 0;
    for (batch.source.setIndex(0); batch.source.next();) {
        int &n = left[QFileInfo(batch.source.current()).fileName()];
        if (n > 0) {
            --n;
            ++skipped;
        }
    }
    // The counter starts at the source size, with the skipped photos passed to setPass, so it
    // resumes where earlier runs stopped.
    counter->init(batch.source.count);
    counter->setPass(skipped);
    ui->lb_msg->setText(counter->text());
    return true;
}

void MainWindow::reviewPhotos()
{
    // Uses the same per-name counts as openResults, so the photos skipped here are the ones
    // counted there.
    QHash<QString, int> skip = batch.stored;
    int reviewed = 0;
    QElapsedTimer watch;
    watch.start();
    // stop, set by closeEvent, ends the loop after the current review.
    for (batch.source.setIndex(0); batch.source.next() && !batch.stop;) {
        const QString path = batch.source.current();
        int &stored = skip[QFileInfo(path).fileName()];
        if (stored > 0) {
            --stored;
            continue;
        }
        doOne(path);
        ++reviewed;
        // A damaged results file is handled after each review, before the next photo.
        recoverResults();
    }
    qDebug() << "review" << reviewed << "elapsed" << watch.elapsed();
}

void MainWindow::finishTask()
{
    batch.results->commit();
    recoverResults();
    // A task is finished only with every result stored; otherwise it stays marked running, so that
    // the next start offers to continue it and reviews the photos without a stored result again.
    const int missing = batch.results->pendingCount();
    // A stopped batch keeps its running mark even with nothing missing.
    if (!batch.stop && missing == 0) {
        history->unfocus();
        batch.running = false;
        afterHistoryRebuild(true);
    }

    ui->lb_msg->setText(missing ? QStringLiteral("正在导出报告...") : QStringLiteral("任务已完成，正在导出报告..."));
    // Lets the label repaint before the export blocks.
    QCoreApplication::processEvents();
    QApplication::setOverrideCursor(Qt::WaitCursor);
    const QString report = QDir(batch.outDir).filePath(QStringLiteral("Result.xlsx"));
    if (!batch.results->toXlsx(report))
        qWarning() << "export failed" << report;
    // The store is released after the export, so later replies find none.
    batch.results.reset();
    QApplication::restoreOverrideCursor();
    if (missing == 0) {
        ui->lb_msg->setText(QStringLiteral("任务已完成，%1").arg(counter->text()));
    } else {
        ui->lb_msg->setText(QStringLiteral("任务未完成，%1条结果未能保存，%2").arg(missing).arg(counter->text()));
        // The box shows only for a batch that ran to the end, not for one stopped by a close.
        if (!batch.stop)
            alert(QString::fromUtf8(kNotStored).arg(missing));
    }

    // ended lets setBusy enable the results folder button.
    batch.ended = true;
    batch.stop = false;
}
