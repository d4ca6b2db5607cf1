#pragma once

#include <QList>
#include <QObject>
#include <QSqlDatabase>
#include <QSqlError>
#include <QString>

class QTimer;

// Results of one batch task: a table named by the task in kolv.db3, written in
// batches, read back in pages and exported as the xlsx report.
class TaskDB : public QObject
{
    Q_OBJECT
public:
    struct Task
    {
        QString path;  // file name only
        bool success = false;
        QString message;
    };

    static constexpr int kBatchRows = 1000;
    static constexpr int kCommitMs = 10000;
    static constexpr int kPageRows = 1000;

    // name: the task name, also table and connection name; decimal digits only.
    explicit TaskDB(const QString& name);
    ~TaskDB() override;

    bool isOpen() const;
    const QString& name() const { return m_name; }

    // Queues a result; commits at once when 1000 results wait.
    void add(const Task& task);
    // Results not yet stored.
    int pendingCount() const { return m_rows.size() - m_stored; }
    // Every result of the task, stored or not, in order: what the table held when it was opened (as
    // far as it could be read), then each one added. Kept while the object lives, so that a damaged
    // file loses none of them.
    const QList<Task>& results() const { return m_rows; }

    // Stored rows, or -1 when they cannot be counted.
    int row() const;
    QList<Task> query() const;
    QList<Task> query(int limit, int offset) const;

    // The error of the statement that found the file damaged; no error while none has. The damaged
    // file is closed and left for the owner to move aside; nothing is stored until reopen.
    const QSqlError& damage() const { return m_damage; }

    // The history file was moved aside and a new one begun at its path: the table is made there,
    // and every result of the task is stored in it.
    void reopen();

    // Writes the report with every result: the table's rows, then those that it could not give
    // (not stored, or no longer readable). False when it could not be written.
    bool toXlsx(const QString& filePath) const;

public slots:
    // Stores every pending result in one transaction; on failure nothing of it is
    // stored and all of it stays pending for the next commit.
    void commit();

private:
    bool openTable();
    void startCommitTimer();
    // At most limit rows after offset, in order; false (with the rows read before) on an error.
    bool readPage(int limit, int offset, QList<Task>& tasks, QSqlError& error) const;
    // Reads what the table holds into the results.
    void load();
    // Logs a failed statement, then notes the damage as below.
    bool failed(const char* what, const QSqlError& error);
    // A statement that failed on a damaged file closes it and is noted; true when it did.
    bool noteDamage(const QSqlError& error);

    QString m_name;
    QSqlDatabase m_db;
    QList<Task> m_rows;
    int m_stored = 0; // the first results, stored in the table
    QSqlError m_damage;
    QTimer* m_timer = nullptr;
};
