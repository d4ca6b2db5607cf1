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
    load();
    startCommitTimer();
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
        const QSqlError error = query.lastError();
        query.finish();
        failed("Failed to create table", error);
        return false;
    }
    return true;
}

void TaskDB::startCommitTimer()
{
    if (m_timer)
        return;
    m_timer = new QTimer(this);
    connect(m_timer, &QTimer::timeout, this, &TaskDB::commit);
    m_timer->start(kCommitMs);
}

namespace {

// Runs a prepared select of result rows; false, with the rows read before it failed, on an error.
bool readTasks(QSqlQuery& query, QList<TaskDB::Task>& tasks, QSqlError& error)
{
    if (!query.exec()) {
        error = query.lastError();
        return false;
    }
    while (query.next())
        tasks.append({query.value(0).toString(), query.value(1).toInt() != 0, query.value(2).toString()});
    // A page that cannot be read ends the rows early.
    error = query.lastError();
    return error.type() == QSqlError::NoError;
}

} // namespace

bool TaskDB::readPage(int limit, int offset, QList<Task>& tasks, QSqlError& error) const
{
    QSqlQuery query(m_db);
    query.prepare(QString("SELECT path,success,message FROM `%1` ORDER BY rowid LIMIT ? OFFSET ?").arg(m_name));
    query.addBindValue(limit);
    query.addBindValue(offset);
    return readTasks(query, tasks, error);
}

void TaskDB::load()
{
    // What earlier runs stored; of a damaged table, what can still be read.
    for (int offset = 0;; offset += kPageRows) {
        QList<Task> page;
        QSqlError error;
        const bool read = readPage(kPageRows, offset, page, error);
        m_rows += page;
        if (!read) {
            failed("Failed to query tasks", error);
            break;
        }
        if (page.size() < kPageRows)
            break;
    }
    m_stored = m_rows.size();
}

bool TaskDB::failed(const char* what, const QSqlError& error)
{
    qWarning() << what << error.text();
    return noteDamage(error);
}

bool TaskDB::noteDamage(const QSqlError& error)
{
    if (!HistoryDB::isDamaged(error))
        return false;
    // Every later statement would fail as well; nothing more goes into the file until it has been
    // moved aside and begun anew.
    m_damage = error;
    m_db.close();
    return true;
}

void TaskDB::reopen()
{
    // The connection may still read the file that was moved aside: every result goes into the new one.
    m_db.close();
    m_damage = QSqlError();
    m_stored = 0;
    if (!openTable())
        return;
    startCommitTimer();
    commit();
}

TaskDB::~TaskDB()
{
    commit();
    if (pendingCount() > 0)
        qWarning() << "Failed to save tasks" << pendingCount() << "results lost";
    if (m_db.isOpen())
        m_db.close();
}

bool TaskDB::isOpen() const
{
    return m_db.isOpen();
}

void TaskDB::add(const Task& task)
{
    m_rows.append(task);
    // After a failed commit the results stay pending; retry at each further 1000
    // instead of at every add.
    if (pendingCount() >= kBatchRows && pendingCount() % kBatchRows == 0)
        commit();
}

void TaskDB::commit()
{
    if (pendingCount() == 0 || !m_db.isOpen())
        return;
    QElapsedTimer watch;
    watch.start();
    const int taken = pendingCount();

    // Nothing of this commit is stored: all of it stays pending.
    const auto putBack = [&](const QSqlError& error) {
        qWarning() << "Failed to save tasks" << taken << error.text();
        m_db.rollback();
        noteDamage(error);
    };

    if (!m_db.transaction()) {
        putBack(m_db.lastError());
        return;
    }
    QSqlError failure;
    {
        QSqlQuery query(m_db);
        if (!query.prepare(QString("INSERT INTO `%1`(path,success,message) VALUES(?,?,?)").arg(m_name))) {
            failure = query.lastError();
            qWarning() << failure.text();
        } else {
            for (int i = m_stored; i < m_rows.size(); ++i) {
                const Task& task = m_rows.at(i);
                query.addBindValue(HistoryDB::bindText(task.path));
                query.addBindValue(task.success ? 1 : 0);
                query.addBindValue(HistoryDB::bindText(task.message));
                if (!query.exec()) {
                    failure = query.lastError();
                    qWarning() << failure.text();
                    break;
                }
            }
        }
    }
    if (failure.type() != QSqlError::NoError) {
        putBack(failure);
        return;
    }
    if (!m_db.commit()) {
        putBack(m_db.lastError());
        return;
    }
    m_stored = m_rows.size();
    qDebug() << "save row" << taken << "elapsed" << watch.elapsed();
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

// Rows come back in the order they were stored (rowid).
QList<TaskDB::Task> TaskDB::query() const
{
    QSqlQuery query(m_db);
    query.prepare(QString("SELECT path,success,message FROM `%1` ORDER BY rowid").arg(m_name));
    QList<Task> tasks;
    QSqlError error;
    if (!readTasks(query, tasks, error)) {
        qWarning() << "Failed to query tasks" << error.text();
        tasks.clear();
    }
    return tasks;
}

QList<TaskDB::Task> TaskDB::query(int limit, int offset) const
{
    QList<Task> tasks;
    QSqlError error;
    if (!readPage(limit, offset, tasks, error)) {
        qWarning() << "Failed to query tasks" << error.text();
        tasks.clear();
    }
    return tasks;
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
    const auto writeRow = [&](const Task& task) {
        const lxw_row_t r = lxw_row_t(row);
        ++row;
        worksheet_write_string(sheet, r, 0, cellText(task.path).constData(), plain);
        worksheet_write_string(sheet, r, 1, task.success ? "通过" : "不通过", plain);
        worksheet_write_string(sheet, r, 2, cellText(task.message).constData(), plain);
    };
    int fromTable = 0;
    for (int offset = 0;; offset += kPageRows) {
        QList<Task> page;
        QSqlError error;
        const bool read = readPage(kPageRows, offset, page, error);
        if (!read) {
            qWarning() << "Failed to query tasks" << error.text();
            break;
        }
        for (const Task& task : qAsConst(page))
            writeRow(task);
        fromTable += page.size();
        if (page.size() < kPageRows)
            break;
    }
    // What the table could not give: results not stored, or a table no longer readable.
    for (int i = fromTable; i < m_rows.size(); ++i)
        writeRow(m_rows.at(i));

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
