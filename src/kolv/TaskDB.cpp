#include "TaskDB.h"

#include "HistoryDB.h"

#include <QDebug>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryFile>
#include <QTimer>
#include <QVariant>

#include <xlsxwriter.h>

#include <cerrno>
#include <cstdio>

TaskDB::TaskDB(const QString& name) : m_name(name)
{
    // The name goes into statements as a table name, so it must be digits only.
    if (!HistoryDB::isTaskName(name)) {
        qWarning() << "Failed to open database" << "invalid task name" << name;
        return;
    }
    if (QSqlDatabase::contains(name))
        QSqlDatabase::removeDatabase(name);
    m_db = QSqlDatabase::addDatabase("QSQLITE", name);
    if (!openTable())
        return;
    auto* timer = new QTimer(this);
    connect(timer, &QTimer::timeout, this, &TaskDB::commit);
    timer->start(kCommitMs);
}

bool TaskDB::openTable()
{
    m_db.setDatabaseName(HistoryDB::filePath());
    if (!m_db.open()) {
        qWarning() << "Failed to open database" << m_db.lastError().text();
        return false;
    }
    QSqlQuery query(m_db);
    if (!query.exec(QString("CREATE TABLE IF NOT EXISTS `%1` ("
                            "path TEXT NOT NULL DEFAULT \"\","
                            "success INT NOT NULL DEFAULT 0,"
                            "message TEXT NOT NULL DEFAULT \"\")")
                        .arg(m_name))) {
        qWarning() << "Failed to create table" << query.lastError().text();
        return false;
    }
    return true;
}

void TaskDB::reopen()
{
    // The open connection still reads the file that was moved aside: what it holds of this task
    // goes into the new file, ahead of what waits.
    const QList<Task> stored = query();
    m_db.close();
    m_pending = stored + m_pending;
    if (openTable())
        commit();
}

TaskDB::~TaskDB()
{
    commit();
    if (!m_pending.isEmpty())
        qWarning() << "Failed to save tasks" << m_pending.size() << "results lost";
    if (m_db.isOpen())
        m_db.close();
}

bool TaskDB::isOpen() const
{
    return m_db.isOpen();
}

void TaskDB::add(const Task& task)
{
    m_pending.append(task);
    // After a failed commit the results stay pending; retry at each further 1000
    // instead of at every add.
    if (m_pending.size() >= kBatchRows && m_pending.size() % kBatchRows == 0)
        commit();
}

void TaskDB::commit()
{
    if (m_pending.isEmpty() || !m_db.isOpen())
        return;
    QElapsedTimer watch;
    watch.start();
    QList<Task> taken;
    taken.swap(m_pending);

    const auto putBack = [&](const QString& error) {
        qWarning() << "Failed to save tasks" << taken.size() << error;
        m_db.rollback();
        // Nothing of this commit is stored; keep it ahead of what arrived meanwhile.
        m_pending = taken + m_pending;
    };

    if (!m_db.transaction()) {
        qWarning() << "Failed to save tasks" << taken.size() << m_db.lastError().text();
        m_pending = taken + m_pending;
        return;
    }
    QString failure;
    {
        QSqlQuery query(m_db);
        if (!query.prepare(QString("INSERT INTO `%1`(path,success,message) VALUES(?,?,?)").arg(m_name))) {
            failure = query.lastError().text();
            qWarning() << failure;
        } else {
            for (const Task& task : qAsConst(taken)) {
                query.addBindValue(HistoryDB::bindText(task.path));
                query.addBindValue(task.success ? 1 : 0);
                query.addBindValue(HistoryDB::bindText(task.message));
                if (!query.exec()) {
                    failure = query.lastError().text();
                    qWarning() << failure;
                    break;
                }
            }
        }
    }
    if (!failure.isEmpty()) {
        putBack(failure);
        return;
    }
    if (!m_db.commit()) {
        putBack(m_db.lastError().text());
        return;
    }
    qDebug() << "save row" << taken.size() << "elapsed" << watch.elapsed();
}

int TaskDB::row() const
{
    QSqlQuery query(m_db);
    if (!query.exec(QString("SELECT COUNT(*) FROM `%1`").arg(m_name)) || !query.next()) {
        qWarning() << "Failed to query count" << query.lastError().text();
        return -1;
    }
    return query.value(0).toInt();
}

namespace {

QList<TaskDB::Task> readTasks(QSqlQuery& query)
{
    QList<TaskDB::Task> tasks;
    if (!query.exec()) {
        qWarning() << "Failed to query tasks" << query.lastError().text();
        return tasks;
    }
    while (query.next())
        tasks.append({query.value(0).toString(), query.value(1).toInt() != 0, query.value(2).toString()});
    return tasks;
}

} // namespace

// Rows come back in the order they were stored (rowid).
QList<TaskDB::Task> TaskDB::query() const
{
    QSqlQuery query(m_db);
    query.prepare(QString("SELECT path,success,message FROM `%1` ORDER BY rowid").arg(m_name));
    return readTasks(query);
}

QList<TaskDB::Task> TaskDB::query(int limit, int offset) const
{
    QSqlQuery query(m_db);
    query.prepare(QString("SELECT path,success,message FROM `%1` ORDER BY rowid LIMIT ? OFFSET ?").arg(m_name));
    query.addBindValue(limit);
    query.addBindValue(offset);
    return readTasks(query);
}

namespace {

// Excel keeps at most this many characters in a cell.
const int kCellMax = 32767;

QByteArray cellText(const QString& text)
{
    // Spreadsheets read "_xHHHH_" as an escaped character; a literal one keeps its
    // underscore escaped, so a file name like "a_x2023_1.jpg" reads back as written.
    static const QRegularExpression escaped("_(?=x[0-9A-Fa-f]{4}_)");
    QString cell = text.left(kCellMax);
    cell.replace(escaped, "_x005F_");
    cell.truncate(kCellMax);
    return cell.toUtf8();
}

} // namespace

bool TaskDB::toXlsx(const QString& filePath) const
{
    QElapsedTimer watch;
    watch.start();

    // Written beside the report and renamed into place, so a failed export never
    // leaves a half-written report behind.
    const QFileInfo target(filePath);
    QTemporaryFile tmp(target.absolutePath() + "/.Result-XXXXXX.xlsx");
    if (!tmp.open()) {
        qWarning() << "Failed to save" << filePath << tmp.errorString();
        return false;
    }
    tmp.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup |
                       QFileDevice::ReadOther);
    const QByteArray tmpName = QFile::encodeName(tmp.fileName());
    QByteArray tmpDir = QFile::encodeName(QDir::tempPath());

    // Constant memory: each row goes to disk once the next one starts.
    lxw_workbook_options options{};
    options.constant_memory = LXW_TRUE;
    options.tmpdir = tmpDir.data();
    lxw_workbook* book = workbook_new_opt(tmpName.constData(), &options);
    if (!book) {
        qWarning() << "Failed to save" << filePath;
        return false;
    }
    lxw_worksheet* sheet = workbook_add_worksheet(book, nullptr);
    lxw_format* head = workbook_add_format(book);
    format_set_bold(head);
    format_set_font_size(head, 12);
    lxw_format* plain = workbook_add_format(book);
    format_set_font_size(plain, 12);

    worksheet_set_column(sheet, 0, 0, 40, nullptr);
    worksheet_set_column(sheet, 1, 1, 20, nullptr);
    worksheet_set_column(sheet, 2, 2, 80, nullptr);
    worksheet_write_string(sheet, 0, 0, "文件名", head);
    worksheet_write_string(sheet, 0, 1, "审核结果", head);
    worksheet_write_string(sheet, 0, 2, "备注", head);

    int row = 1;
    for (int offset = 0;; offset += kPageRows) {
        const QList<Task> page = query(kPageRows, offset);
        for (const Task& task : page) {
            const lxw_row_t r = lxw_row_t(row);
            ++row;
            worksheet_write_string(sheet, r, 0, cellText(task.path).constData(), plain);
            worksheet_write_string(sheet, r, 1, task.success ? "通过" : "不通过", plain);
            worksheet_write_string(sheet, r, 2, cellText(task.message).constData(), plain);
        }
        if (page.size() < kPageRows)
            break;
    }

    const lxw_error error = workbook_close(book);
    if (error != LXW_NO_ERROR) {
        qWarning() << "Failed to save" << filePath << lxw_strerror(error);
        return false;
    }
    if (std::rename(tmpName.constData(), QFile::encodeName(target.absoluteFilePath()).constData()) != 0) {
        qWarning() << "Failed to save" << filePath << qt_error_string(errno);
        return false;
    }
    tmp.setAutoRemove(false);
    qDebug() << "save to" << filePath << "row" << row << "elapsed" << watch.elapsed();
    return true;
}
