#pragma once

#include <QList>
#include <QObject>
#include <QSqlDatabase>
#include <QString>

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
    int pendingCount() const { return m_pending.size(); }

    // Stored rows, or -1 when they cannot be counted.
    int row() const;
    QList<Task> query() const;
    QList<Task> query(int limit, int offset) const;

    // The history file was moved aside and a new one begun at its path: the table is made there,
    // and the results stored so far are carried over.
    void reopen();

    // Writes the report; false when it could not be written.
    bool toXlsx(const QString& filePath) const;

public slots:
    // Stores every pending result in one transaction; on failure nothing of it is
    // stored and all of it stays pending for the next commit.
    void commit();

private:
    bool openTable();

    QString m_name;
    QSqlDatabase m_db;
    QList<Task> m_pending;
};
