#pragma once

#include "common/protocol/ReviewRecords.h"

#include <QByteArray>
#include <QString>
#include <QThread>

#include <atomic>

class QLocalSocket;
class QTimer;

// The console's link to the worker: a thread of its own holding the local socket; starts the worker
// when nobody answers and hands the reply of the awaited request back.
class GrellChannel : public QThread
{
    Q_OBJECT
public:
    // program: the worker to start; empty means "grell" in the console's own folder.
    explicit GrellChannel(int idx, const QString &program = QString());
    ~GrellChannel() override;

    QString programPath() const { return program; }

    // A request without its reply this long counts as a worker that failed, as if it had died: long
    // enough for a segmented review on a slow two-core machine while the models load.
    static constexpr int kReplyTimeoutMs = 120000;
    // Tests shorten the wait; it applies from the next send on. Safe from any thread.
    void setReplyTimeout(int ms) { replyTimeoutMs = ms; }

signals:
    void begin(const QString &file);
    void reply(const StRep_PhotoReview &rep);
    void error(const QString &msg);

public slots:
    void open();
    void close();
    void requset(const StReq_PhotoReview &req);
    void onConnected();
    void onErrorOccurred();
    void onDisConnected();
    void onReadReady();
    void onReplyTimeout();

protected:
    void run() override;

private:
    void startWorker();
    // The worker this channel started still runs; reaps it when it has ended.
    bool startedWorkerAlive();
    // The worker that holds this index's lock file, when it is this user's worker program; else 0.
    qint64 lockHolder() const;
    // Something still takes connections on the worker's socket.
    bool serverAccepts() const;
    void handleFrame(const QByteArray &frame);
    void answerLocally(const QString &key, const QString &img, int code);
    // Writes the awaited frame and starts waiting for its reply.
    void sendPending();
    // The awaited request went unanswered on its last send: answers it here when it may not be
    // sent again; true when it did.
    bool giveUpIfSentEnough();
    // Ends the worker that stopped answering and waits until it is gone, so that the next attempt
    // starts a new one.
    void dropWorker();

    int idx;
    QString serverName;
    QLocalSocket *socket = nullptr;
    QString currentKey;
    QByteArray pendingFrame;
    int openCount = 0;

    QString program;
    QString currentImg;   // photo of the awaited request
    int sends = 0;        // times the awaited frame went out on a connection
    QByteArray received;  // bytes of replies not yet cut into frames
    qint64 workerPid = 0; // the worker this channel started, 0 when none
    QTimer *replyTimer = nullptr;
    std::atomic<int> replyTimeoutMs{kReplyTimeoutMs};
};
