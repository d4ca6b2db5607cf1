/*
 * Keeps the batch task history in one SQLite file through a named Qt connection. The constructor
 * opens the file, then builds or upgrades the schema from resource scripts, and every later read
 * or write runs through that same connection. A statement that fails hands its error to failed.
 * When the error code marks the file as damaged, failed moves the file and its journal aside
 * through moveAside and creates a fresh schema; the new path waits in m_damagedFile until
 * takeDamagedFile hands it out once. Changes of more than one statement (restore, remain, focus)
 * run in a transaction and end in commitOrRollBack, which reports only the first failure.
 */
#include "HistoryDB.h"

#include "kolv/Config/WorkFolders.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QStringList>
#include <QTextStream>
#include <QUuid>
#include <QVariant>

namespace {

// Connection name used by every instance; each constructor removes a connection of this name
// before adding its own.
const char* const kConnection = "History";

// Runs one schema script: statements split at ';', each on its own, a failing one
// logged and skipped. False only when the script cannot be read.
bool execSqlFile(QSqlQuery& query, const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    QTextStream stream(&file);
    stream.setCodec("UTF-8");
    stream.setAutoDetectUnicode(true);
    // Each piece between semicolons runs as one statement, so the scripts must use ';' only to end
    // statements.
    const QStringList parts = stream.readAll().split(';');
    qDebug() << "exec sql file" << path;
    for (int pos = 0; pos < parts.size(); ++pos) {
        const QString& part = parts.at(pos);
        // The text after the last ';' is normally only whitespace and is skipped here, as are
        // empty pieces.
        if (part.trimmed().isEmpty())
            continue;
        if (!query.exec(part))
            qWarning() << "exec failed" << pos << query.lastError().text();
        // Releases the statement before the next piece reuses the same query object.
        query.finish();
    }
    file.close();
    return true;
}

// Names of the tables that the file holds; false when the file cannot be read as a database.
bool tableNames(QSqlDatabase& db, QStringList& names, QSqlError& error)
{
    QSqlQuery query(db);
    // This is the first read of the file's pages, so a file that is no database fails here rather
    // than at open.
    if (!query.exec("SELECT name FROM sqlite_master WHERE type='table'")) {
        error = query.lastError();
        return false;
    }
    while (query.next())
        names.append(query.value(0).toString());
    return true;
}

} // namespace

bool HistoryDB::isDamaged(const QSqlError& error)
{
    // SQLITE_CORRUPT and SQLITE_NOTADB: the bytes are no usable database.
    const QString code = error.nativeErrorCode();
    return code == "11" || code == "26";
}

HistoryDB::HistoryDB()
{
    // A connection left by an earlier instance is dropped, so addDatabase starts a fresh handle on
    // the current path.
    if (QSqlDatabase::contains(kConnection))
        QSqlDatabase::removeDatabase(kConnection);
    db = QSqlDatabase::addDatabase("QSQLITE", kConnection);
    const QString path = filePath();
    db.setDatabaseName(path);
    // On failure the object stays closed, and isOpen lets the caller refuse to go on.
    if (!db.open()) {
        qWarning() << "Failed to open database" << db.lastError().text();
        return;
    }
    QStringList tables;
    // After a damaged file was replaced, tables is empty, so the full schema is created below.
    if (!prepareFile(tables))
        return;

    // The tables, not the file's existence, tell whether the schema must be built,
    // so an empty or rebuilt file gets the whole schema.
    const bool hasHistory = tables.contains("History", Qt::CaseInsensitive);
    const bool hasBase = tables.contains("Base", Qt::CaseInsensitive);
    // Neither table means a new file: create at kVersion. With Base only, upgrade from the stored
    // version and then create History. With History present, upgrade alone.
    if (!hasHistory && !hasBase) {
        create();
        return;
    }
    // With Base present but no version row, version returns 0 and every upgrade script from u1
    // runs.
    upgrade();
    if (!hasHistory)
        create();
}

// A file that SQLite cannot read is moved aside (kept for inspection) and a new one begun.
bool HistoryDB::prepareFile(QStringList& tables)
{
    QSqlError error;
    if (tableNames(db, tables, error))
        return true;
    // An error other than damage closes the connection, so isOpen reports false and nothing is
    // moved.
    if (!isDamaged(error)) {
        qWarning() << "Failed to open database" << error.text();
        db.close();
        return false;
    }
    return moveAside(error);
}

bool HistoryDB::moveAside(const QSqlError& error)
{
    const QString path = db.databaseName();
    db.close();
    // Never over an earlier damaged file: two in one second keep a name each.
    const QString stamp = QString("%1.damaged-%2").arg(path, QDateTime::currentDateTime().toString("yyyyMMddhhmmss"));
    QString aside = stamp;
    // A dangling link makes exists false but still holds the name, so links are checked as well.
    for (int n = 1; QFileInfo::exists(aside) || QFileInfo(aside).isSymLink(); ++n)
        aside = QString("%1-%2").arg(stamp).arg(n);
    qWarning() << "Damaged database" << error.text() << "moved to" << aside;
    if (!QFile::rename(path, aside)) {
        qWarning() << "Failed to open database" << "cannot move the damaged file";
        return false;
    }
    // Recorded as soon as the main file has moved, even if a journal move or the reopen below
    // fails, so the caller can still name where it went.
    m_damagedFile = aside;
    // Its journal goes with it: left beside the new file, it would be rolled back into that one.
    for (const char* suffix : {"-journal", "-wal", "-shm"}) {
        const QString file = path + suffix;
        // An absent journal is skipped; one that cannot be moved stops the rebuild here, with the
        // connection closed.
        if ((QFileInfo::exists(file) || QFileInfo(file).isSymLink()) && !QFile::rename(file, aside + suffix)) {
            qWarning() << "Failed to open database" << "cannot move" << file;
            return false;
        }
    }
    // Opening the same path now starts an empty file; the caller builds the schema.
    if (!db.open()) {
        qWarning() << "Failed to open database" << db.lastError().text();
        return false;
    }
    return true;
}

bool HistoryDB::failed(const char* what, const QSqlError& error)
{
    qWarning() << what << error.text();
    // Returns what rebuild returns: true only for damage on an open connection, even when the move
    // aside then failed.
    return rebuild(error);
}

bool HistoryDB::rebuild(const QSqlError& error)
{
    // A page of the file that cannot be read breaks this and every later statement: the file is
    // rebuilt as one that cannot be opened at all would be.
    if (!isDamaged(error) || !db.isOpen())
        return false;
    // The schema is created only when the new file opened; the result is true either way because
    // the error was damage.
    if (moveAside(error))
        create();
    return true;
}

void HistoryDB::commitOrRollBack(Failure failure, const char* what)
{
    // With no earlier failure, a successful commit ends the work.
    if (!failure.what && db.commit())
        return;
    // A failed commit becomes the failure reported, under the caller's text.
    if (!failure.what)
        failure = {what, db.lastError()};
    // Rolled back before failed, which may close the connection to move the file aside.
    db.rollback();
    failed(failure.what, failure.error);
}

QString HistoryDB::takeDamagedFile()
{
    QString aside;
    // Swapping empties the member, so a second call returns empty until another move happens.
    aside.swap(m_damagedFile);
    return aside;
}

HistoryDB::~HistoryDB()
{
    if (db.isOpen())
        db.close();
}

QString HistoryDB::newId()
{
    // Lowercased, so every stored id has one fixed case.
    return QUuid::createUuid().toString(QUuid::WithBraces).toLower();
}

QString HistoryDB::newTaskName()
{
    qint64 secs = QDateTime::currentSecsSinceEpoch();
    QSqlQuery query(db);
    // Adds the History rows with that name to the tables with that name; a free second gives 0.
    query.prepare("SELECT (SELECT COUNT(*) FROM `History` WHERE name=?)"
                  " + (SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name=?)");
    // For example, if the current second 1000 is already a task, the sum is 1 and 1001 is tried
    // next.
    for (;; ++secs) {
        const QString name = QString::number(secs);
        query.addBindValue(name);
        query.addBindValue(name);
        if (!query.exec() || !query.next()) {
            // On failure the current candidate is returned unchecked, after failed may have
            // rebuilt the file.
            failed("Failed to query tasks", query.lastError());
            return name;
        }
        if (query.value(0).toInt() == 0)
            return name;
    }
}

bool HistoryDB::isTaskName(const QString& name)
{
    // One to 20 ASCII digits and nothing else, because remain pastes the name into DROP TABLE
    // text.
    static const QRegularExpression re("^[0-9]{1,20}$");
    return re.match(name).hasMatch();
}

QString HistoryDB::filePath()
{
    return QString("%1/kolv.db3").arg(WorkFolders::current().root);
}

bool HistoryDB::isOpen() const
{
    return db.isOpen();
}

int HistoryDB::version()
{
    QSqlQuery query(db);
    if (!query.exec("SELECT val FROM `Base` where name='version'")) {
        // A damaged file is rebuilt with the current schema.
        if (isDamaged(query.lastError()) && failed("Failed to query version", query.lastError()))
            return kVersion;
        // Any other error, such as a missing Base table, reads as version 0.
        return 0;
    }
    if (!query.next())
        return 0;
    // val is read as text and parsed in base 10; text that is not a number gives 0.
    return query.value(0).toString().toInt(nullptr, 10);
}

void HistoryDB::create()
{
    QSqlQuery query(db);
    // The script name follows kVersion: with kVersion 1 it is :/sql/c1.sql.
    execSqlFile(query, QString(":/sql/c%1.sql").arg(kVersion));
}

void HistoryDB::upgrade()
{
    const int v = version();
    QSqlQuery query(db);
    // With stored version 0 and kVersion 1 only u1.sql runs; a stored version at or above kVersion
    // runs none. A failing statement inside a script is only logged.
    for (int k = v + 1; k <= kVersion; ++k)
        execSqlFile(query, QString(":/sql/u%1.sql").arg(k));
}

void HistoryDB::add(const TaskInfo& info)
{
    qDebug() << "create task" << info.name;
    QSqlQuery query(db);
    // insert returns false without a query error when it rejects the name, which it has already
    // logged, so failed sees only statement errors.
    if (!insert(query, info, 0) && query.lastError().type() != QSqlError::NoError)
        failed("Failed to create task", query.lastError());
}

void HistoryDB::restore(const TaskInfo& info, bool running)
{
    qDebug() << "restore task" << info.name << "startcount" << info.startcount << "running" << running;
    // The insert and the running mark share one transaction, so both are stored or neither.
    if (!db.transaction()) {
        failed("Failed to create task", db.lastError());
        return;
    }
    Failure error;
    {
        QSqlQuery query(db);
        if (!insert(query, info, info.startcount))
            error = {"Failed to create task", query.lastError()};
        else if (running && !mark(query, info.id))
            error = {"Failed to focus", query.lastError()};
        // Releases the statement before commitOrRollBack commits.
        query.finish();
    }
    commitOrRollBack(error, "Failed to create task");
}

bool HistoryDB::insert(QSqlQuery& query, const TaskInfo& info, int startcount)
{
    if (!isTaskName(info.name)) {
        qWarning() << "Failed to create task" << "invalid task name" << info.name;
        return false;
    }
    query.prepare("INSERT INTO `History`(id,name,workpath,createtime,startcount,listfile,sourcetype) "
                  "VALUES(?,?,?,?,?,?,?)");
    query.addBindValue(bindText(info.id));
    query.addBindValue(bindText(info.name));
    query.addBindValue(bindText(info.workpath));
    query.addBindValue(info.createtime);
    // The start count comes from the argument, not from info: add passes 0 and restore passes the
    // stored count.
    query.addBindValue(startcount);
    query.addBindValue(bindText(info.listfile));
    query.addBindValue(info.sourcetype);
    return query.exec();
}

bool HistoryDB::mark(QSqlQuery& query, const QString& id)
{
    // REPLACE brings back a focus row that went missing.
    query.prepare("REPLACE INTO `Base`(name,val) VALUES('focus',?)");
    query.addBindValue(bindText(id));
    return query.exec();
}

void HistoryDB::remain(int n)
{
    QList<QPair<QString, QString>> tasks;
    {
        QSqlQuery query(db);
        // Oldest first, with rowid breaking ties within a second, so the first entries are the
        // ones to drop.
        if (!query.exec("SELECT id,name FROM `History` ORDER BY createtime,rowid")) {
            failed("Failed to query tasks", query.lastError());
            return;
        }
        while (query.next())
            tasks.append({query.value(0).toString(), query.value(1).toString()});
    }
    // A negative n keeps nothing.
    n = qMax(n, 0);
    if (tasks.size() <= n)
        return;
    if (!db.transaction()) {
        qWarning() << "Failed to delete history" << db.lastError().text();
        return;
    }
    Failure error;
    // For example, 25 tasks with n 20 delete the 5 oldest.
    const int count = tasks.size() - n;
    for (int i = 0; i < count && !error.what; ++i) {
        const QString& id = tasks.at(i).first;
        const QString& name = tasks.at(i).second;
        qDebug() << "remove history" << name;
        QSqlQuery query(db);
        // A name that is no task name never got a result table; only its row goes.
        if (isTaskName(name) && !query.exec(QString("DROP TABLE IF EXISTS `%1`").arg(name))) {
            error = {"Failed to drop table", query.lastError()};
            break;
        }
        query.prepare("DELETE FROM `History` WHERE id=?");
        query.addBindValue(id);
        if (!query.exec())
            error = {"Failed to delete history", query.lastError()};
    }
    // Any failure rolls back every drop and delete of this call.
    commitOrRollBack(error, "Failed to delete history");
}

void HistoryDB::focus(const QString& id)
{
    if (!db.transaction()) {
        failed("Failed to focus", db.lastError());
        return;
    }
    qDebug() << "focus on" << id;
    Failure error;
    {
        QSqlQuery query(db);
        // The running mark and the start count change together or not at all.
        if (mark(query, id)) {
            query.prepare("UPDATE `History` SET startcount=startcount+1 WHERE id=?");
            query.addBindValue(id);
            if (!query.exec())
                error = {"Failed to update startcount", query.lastError()};
        } else {
            error = {"Failed to focus", query.lastError()};
        }
        query.finish();
    }
    commitOrRollBack(error, "Failed to focus");
}

void HistoryDB::unfocus()
{
    qDebug() << "unfocus";
    QSqlQuery query(db);
    // The focus row is blanked rather than deleted; current then returns "".
    if (!query.exec("UPDATE `Base` SET val='' WHERE name='focus'"))
        failed("Failed to unfocus", query.lastError());
}

QString HistoryDB::current()
{
    QSqlQuery query(db);
    if (!query.exec("SELECT val FROM `Base` WHERE name='focus'")) {
        failed("Failed to query current", query.lastError());
        return QString();
    }
    // A missing focus row is logged and read as no running task.
    if (!query.next()) {
        qWarning() << "Failed to query current:" << "current is empty";
        return QString();
    }
    return query.value(0).toString();
}

HistoryDB::TaskInfo HistoryDB::task(const QString& id)
{
    TaskInfo info;
    QSqlQuery query(db);
    // QSqlRecord::indexOf ignores case, so the selected listFile column is found by
    // field("listfile") below.
    query.prepare("SELECT id,name,workpath,createtime,startcount,listFile,sourcetype FROM `History` WHERE id=?");
    query.addBindValue(id);
    if (!query.exec()) {
        failed("Failed to query task", query.lastError());
        return info;
    }
    if (!query.next())
        return info;
    const QSqlRecord rec = query.record();
    const auto field = [&](const char* column) { return query.value(rec.indexOf(column)); };
    const QString name = field("name").toString();
    // The name becomes a table name later; a row whose name is none cannot be continued.
    if (!isTaskName(name)) {
        qWarning() << "Failed to query task" << "invalid task name" << name;
        // Returns a record with an empty id, which callers read as not found.
        return info;
    }
    info.id = field("id").toString();
    info.name = name;
    info.workpath = field("workpath").toString();
    info.listfile = field("listfile").toString();
    info.createtime = field("createtime").toLongLong();
    info.startcount = field("startcount").toInt();
    info.sourcetype = field("sourcetype").toInt();
    return info;
}
