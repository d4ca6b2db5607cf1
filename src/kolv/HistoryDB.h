#pragma once

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QString>
#include <QStringList>

// History of the batch tasks in kolv.db3 of the work root: the tables History
// (one row per task) and Base (schema version and the running task's id).
class HistoryDB
{
public:
    struct TaskInfo
    {
        QString id;
        QString name;
        QString workpath;
        QString listfile;
        int startcount = 0;
        qint64 createtime = 0;  // seconds since the epoch, 64-bit past 2038
        int sourcetype = 0;     // 0 folder scan, 1 list file
    };

    static constexpr int kVersion = 1;

    // Opens "%1/kolv.db3" (%1 the application property TmpDir) and brings the
    // schema to the current version. Never throws; a failure leaves it closed.
    HistoryDB();
    ~HistoryDB();

    HistoryDB(const HistoryDB&) = delete;
    HistoryDB& operator=(const HistoryDB&) = delete;

    // Braced lowercase UUID, 38 characters.
    static QString newId();
    // Name of a task created now: seconds since the epoch as decimal text. A second that a stored
    // task or a result table already names (two tasks in one second, a clock set back) gives way to
    // the next free one, so two tasks never share a result table.
    QString newTaskName();
    // Task names double as table names: decimal digits only.
    static bool isTaskName(const QString& name);
    // "%1/kolv.db3" of the work root.
    static QString filePath();
    // A null text binds as SQL NULL, which the NOT NULL columns refuse; bind "" instead.
    static QString bindText(const QString& text) { return text.isNull() ? QString("") : text; }

    // The statement failed because the file is damaged (not a database, or a page unreadable).
    static bool isDamaged(const QSqlError& error);

    bool isOpen() const;
    void add(const TaskInfo& info);
    // Stores a task again, with its start count, after the file was rebuilt; marks it running when
    // it is.
    void restore(const TaskInfo& info, bool running);
    // Keeps the n newest tasks; the others go with their result tables, all or none.
    void remain(int n);
    void focus(const QString& id);
    void unfocus();
    // Id of the task marked running, "" when none is or the mark cannot be read.
    QString current();
    // The stored task, or a record with an empty id.
    TaskInfo task(const QString& id);
    // Where a damaged file was moved before it was rebuilt, once; empty when none was since the last call.
    // What the damaged file held is gone from the history: the caller stores its running task again.
    QString takeDamagedFile();
    // A statement of another connection on the file failed with error: a damaged file is moved aside
    // and rebuilt as after a statement of this one. True when it was damaged.
    bool rebuild(const QSqlError& error);

private:
    int version();
    void create();
    void upgrade();
    // Opens a readable file, moving a damaged one aside; lists its tables.
    bool prepareFile(QStringList& tables);
    // Moves the damaged file aside, with its journal, and opens a new one.
    bool moveAside(const QSqlError& error);
    // Inserts the task's row with the given start count.
    bool insert(QSqlQuery& query, const TaskInfo& info, int startcount);
    // Sets the running mark.
    bool mark(QSqlQuery& query, const QString& id);
    // Logs a failed statement; a damaged file is moved aside and rebuilt. True when it was.
    bool failed(const char* what, const QSqlError& error);
    // The first statement of a transaction that failed: its log text and error.
    struct Failure
    {
        const char* what = nullptr;
        QSqlError error;
    };
    // Commits when nothing failed, else (or when the commit fails) rolls back and reports the failure.
    void commitOrRollBack(Failure failure, const char* what);

    QSqlDatabase db;
    QString m_damagedFile;
};
