#pragma once

#include "common/protocol/ReviewRecords.h"

#include <QMainWindow>
#include <QPointer>
#include <QSet>

#include <memory>

namespace Ui {
class MainWindow;
}

class GrellChannel;
class HistoryDB;
class InfoDialog;
class QEventLoop;
class QLabel;
class TaskCounter;
class TaskDB;

// The console's only window: single review, and in the batch edition whole folders or lists as tasks.
class MainWindow : public QMainWindow
{
    Q_OBJECT
public:
    // workerProgram: the worker the channel starts; empty means "grell" beside the console.
    explicit MainWindow(QWidget *parent = nullptr, const QString &workerProgram = QString());
    ~MainWindow() override;

    void setBusy(bool busy);
    // Reviews one photo through the channel and waits for its reply.
    void doOne(const QString &path);
    // A batch task: an empty id starts a new one over dir, another id continues that task.
    void doMany(const QString &dir, QString id);

signals:
    void requestPhotoReview(const StReq_PhotoReview &req);

public slots:
    void showTip(const QString &text);
    void showError(const QString &text);
    bool showQuestion(const QString &text);
    void afterCreated();
    void onBeginPhotoReview(const QString &path);
    void onReplyPhotoReview(const StRep_PhotoReview &rep);
    void onBtnClose();
    void onBtnDoOneReleased();
    void onBtnSaveReleased();
    void onBtnDoManyReleased();
    void onBtnDirReleased();
    void onBtnInfoReleased();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

private:
    // Where a reply's photo goes; empty when it stays where it is.
    QString fileResult(bool ok, const QString &src, const QString &res);
    // The task's names already stored, or false when they cannot be read.
    bool storedNames(QSet<QString> &names) const;
    // Makes the output root, the task folder and its Success and Failure folders.
    bool makeOutDir(const QString &taskName);
    // Opens the task history on first use; false, with the error shown, when it cannot be opened.
    bool openHistory();

    std::unique_ptr<Ui::MainWindow> ui;
    std::unique_ptr<GrellChannel> channel;
    bool batchMode = false;
    QString outDir;
    QString lastResultFile;
    bool canOpenDir = false;
    bool canSave = false;
    TaskCounter *counter = nullptr;
    std::unique_ptr<HistoryDB> history;
    std::unique_ptr<TaskDB> taskDb;
    bool closing = false;
    InfoDialog *info = nullptr;

    QPointer<QEventLoop> waiting; // the local loop of the review in flight
    QString reviewPath;           // the photo of the review in flight
    qint64 lastTaskSecs = 0;      // task names of one run never repeat
};

// Shows the image file in the label, turned as its orientation says, or "文件不存在".
void showImage(QLabel *label, const QString &path);
