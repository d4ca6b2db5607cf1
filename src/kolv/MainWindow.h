#pragma once

#include "HistoryDB.h"
#include "PhotoSource.h"
#include "ResultFiles.h"
#include "common/protocol/ReviewRecords.h"

#include <QHash>
#include <QMainWindow>
#include <QPointer>

#include <memory>

namespace Ui {
class MainWindow;
}

class GrellChannel;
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

    GrellChannel &workerChannel() const { return *channel; }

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
    // The batch task under way; after it has ended, what "查看结果" opens.
    struct Batch
    {
        bool active = false;          // replies are filed as batch results
        bool stop = false;            // the window was closed: no further photo is sent
        bool ended = false;           // a batch has ended: its output folder may be opened
        bool running = false;         // the task is marked running in the history
        HistoryDB::TaskInfo task;
        PhotoSource source;
        QHash<QString, int> stored;   // reviews of each photo name stored by earlier runs
        QString outDir;               // the task's output folder
        std::unique_ptr<TaskDB> results;
        ResultFiles files;
    };

    // The steps of a batch run, in order.
    bool createTask(const QString &dir);
    bool resumeTask(const QString &id);
    bool makeOutDir();
    bool openResults();
    void reviewPhotos();
    void finishTask();

    // Where a reply's photo goes; empty when it stays where it is.
    QString fileResult(bool ok, const QString &src, const QString &res);
    // Opens the task history on first use; false, with the error shown, when it cannot be opened.
    bool openHistory();
    // After a statement on the history: a damaged file that was rebuilt is told to the operator, and
    // the task under way (when stored) is stored again, marked running if it is, with its results.
    void afterHistoryRebuild(bool taskStored);
    // After statements on the task's results: a file they found damaged is moved aside and rebuilt
    // the same way.
    void recoverResults();
    // The critical box "错误"; the window stays.
    void alert(const QString &text);

    std::unique_ptr<Ui::MainWindow> ui;
    std::unique_ptr<GrellChannel> channel;
    QString lastResultFile;
    bool canSave = false;
    TaskCounter *counter = nullptr;
    std::unique_ptr<HistoryDB> history;
    Batch batch;
    InfoDialog *info = nullptr;

    QPointer<QEventLoop> waiting; // the local loop of the review in flight
    QString reviewPath;           // the photo of the review in flight
};

// Shows the image file in the label, turned as its orientation says, or "文件不存在".
void showImage(QLabel *label, const QString &path);
