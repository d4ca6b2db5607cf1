/*
 * Supplies the shared fixture and helpers for the database tests, plus the test runner's main.
 * WorkRoot gives each test a fresh temporary directory and publishes it as the application
 * property TmpDir. Its query helpers each open a short-lived SQLite connection named "side" on
 * kolv.db3 there, so tests can inspect or tamper with the file outside the connection under test.
 * readXlsx runs the external unzip tool to pull the first sheet, the styles and any shared strings
 * out of an xlsx file, then walks the sheet XML into rows of cell texts. The log capture is a
 * function-local static that main creates before any test runs, and SetUp empties it for each
 * test.
 */
#include "DbTestUtil.h"

#include <QCoreApplication>

#include <cstdio>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QTextStream>
#include <QXmlStreamReader>

namespace dbtest {

LogCapture& log()
{
    // Built on the first call, which main makes before any test, so the capture exists before any
    // test code logs.
    static LogCapture capture;
    return capture;
}

bool logHas(const QString& text)
{
    return logCount(text) > 0;
}

int logCount(const QString& text)
{
    // Counts matching lines, not occurrences: a line holding the text twice counts once.
    int n = 0;
    for (const QString& line : qAsConst(log().lines))
        if (line.contains(text))
            ++n;
    return n;
}

void WorkRoot::SetUp()
{
    dir = std::make_unique<QTemporaryDir>();
    ASSERT_TRUE(dir->isValid());
    // Set before the test body runs, so code reading TmpDir finds this test's directory; the
    // directory and its files go away when dir is destroyed with the fixture.
    qApp->setProperty("TmpDir", dir->path());
    // Emptied so that lines logged by earlier tests cannot satisfy logHas or logCount.
    log().clear();
}

void WorkRoot::TearDown()
{
    // Removes every registered connection so the next test starts with an empty registry.
    for (const QString& name : QSqlDatabase::connectionNames())
        QSqlDatabase::removeDatabase(name);
}

QString WorkRoot::dbPath() const
{
    return dir->path() + "/kolv.db3";
}

namespace {

// A side connection on the same file, like a second program would have.
struct Side
{
    Side(const QString& path)
    {
        QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "side");
        db.setDatabaseName(path);
        // The open result is not checked here; a failed open shows up later as a failed statement
        // in exec or rows.
        db.open();
    }
    // Callers declare their handle after the Side, so the handle is destroyed first and no copy is
    // alive when the name is removed.
    ~Side() { QSqlDatabase::removeDatabase("side"); }
    // false fetches the connection opened in the constructor without opening it again.
    QSqlDatabase db() const { return QSqlDatabase::database("side", false); }
};

} // namespace

bool WorkRoot::exec(const QStringList& statements)
{
    bool ok = true;
    {
        // A fresh connection per call sees whatever the connection under test has committed, and
        // it is gone once this scope ends.
        Side side(dbPath());
        QSqlDatabase db = side.db();
        for (const QString& s : statements) {
            QSqlQuery q(db);
            if (!q.exec(s)) {
                ADD_FAILURE() << "statement failed: " << s.toStdString() << ": " << q.lastError().text().toStdString();
                ok = false;
                // Statements after the first failure are skipped; that failure is also reported to
                // gtest.
                break;
            }
        }
        db.close();
    }
    return ok;
}

std::vector<QVariantList> WorkRoot::rows(const QString& select)
{
    std::vector<QVariantList> out;
    {
        Side side(dbPath());
        QSqlDatabase db = side.db();
        {
            // The inner scope ends the query before close(), so the connection is never closed
            // under a live query.
            QSqlQuery q(db);
            // A failed query records a gtest failure but still returns the rows collected,
            // normally none.
            if (!q.exec(select))
                ADD_FAILURE() << "query failed: " << select.toStdString() << ": " << q.lastError().text().toStdString();
            while (q.next()) {
                QVariantList row;
                for (int i = 0; i < q.record().count(); ++i)
                    row.append(q.value(i));
                out.push_back(row);
            }
        }
        db.close();
    }
    return out;
}

QVariant WorkRoot::scalar(const QString& select)
{
    const auto r = rows(select);
    // Gives an empty QVariant when no row or no column came back, otherwise the first column of
    // the first row; for example, COUNT(*) yields its number.
    return r.empty() || r.front().isEmpty() ? QVariant() : r.front().front();
}

QStringList WorkRoot::tables()
{
    QStringList names;
    for (const auto& r : rows("SELECT name FROM sqlite_master WHERE type='table' ORDER BY name"))
        names.append(r.front().toString());
    return names;
}

QStringList WorkRoot::columns(const QString& table)
{
    QStringList names;
    // Column 1 of table_info is the column name; the backticks let numeric table names such as
    // 1003 work.
    for (const auto& r : rows(QString("PRAGMA table_info(`%1`)").arg(table)))
        names.append(r.at(1).toString());
    return names;
}

void WorkRoot::makeVersion0()
{
    QFile file(":/sql/c0.sql");
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    QTextStream in(&file);
    in.setCodec("UTF-8");
    QStringList statements;
    // Splits on every ';'; blank pieces, such as the one after the final ';', are skipped.
    for (const QString& part : in.readAll().split(';'))
        if (!part.trimmed().isEmpty())
            statements.append(part);
    // The version-0 script must give exactly two statements; any other count stops the test before
    // anything is written.
    ASSERT_EQ(statements.size(), 2);
    ASSERT_TRUE(exec(statements));
}

namespace {

QByteArray unzipMember(const QString& path, const QString& member, bool& ok)
{
    QProcess unzip;
    // -p writes the member's bytes to standard output, so nothing is extracted to disk.
    unzip.start("unzip", {"-p", path, member});
    // Success needs a finish within 30 seconds, a normal exit and exit code 0; a missing unzip
    // program or a missing member fails this check.
    ok = unzip.waitForFinished(30000) && unzip.exitStatus() == QProcess::NormalExit && unzip.exitCode() == 0;
    return unzip.readAllStandardOutput();
}

// "C12" -> column index 2.
int columnOf(const QString& ref)
{
    int col = 0;
    for (const QChar c : ref) {
        if (!c.isLetter())
            break;
        // Base 26 with A=1, made zero-based on return: "C12" gives 3-1=2, and "AB7" gives
        // 1*26+2-1=27. The first non-letter ends the scan.
        col = col * 26 + (c.toUpper().unicode() - 'A' + 1);
    }
    // A ref with no leading letters yields -1, which readXlsx treats as no current cell.
    return col - 1;
}

// A spreadsheet reads "_xHHHH_" in a cell text as the character HHHH.
QString unescapeCell(const QString& text)
{
    static const QRegularExpression escaped("_x([0-9A-Fa-f]{4})_");
    QString out;
    int from = 0;
    auto it = escaped.globalMatch(text);
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        out += text.mid(from, m.capturedStart() - from);
        // Four hex digits become one UTF-16 unit; for example, _x0041_ becomes 'A'.
        out += QChar(m.captured(1).toUShort(nullptr, 16));
        from = m.capturedEnd();
    }
    // Appends the text after the last match, or the whole text when nothing matched.
    return out + text.mid(from);
}

} // namespace

Sheet readXlsx(const QString& path)
{
    Sheet sheet;
    bool ok1 = false, ok2 = false;
    const QByteArray xml = unzipMember(path, "xl/worksheets/sheet1.xml", ok1);
    const QByteArray styles = unzipMember(path, "xl/styles.xml", ok2);
    // Both the sheet and the styles are required; if either is missing, sheet.ok stays false and
    // rows stays empty.
    if (!ok1 || !ok2)
        return sheet;
    sheet.sheetXml = QString::fromUtf8(xml);
    sheet.stylesXml = QString::fromUtf8(styles);

    // Constant-memory workbooks hold their strings inline; shared strings are read too.
    bool ok3 = false;
    QStringList shared;
    const QByteArray sst = unzipMember(path, "xl/sharedStrings.xml", ok3);
    // The shared strings are optional; without them, index lookups yield empty strings.
    if (ok3) {
        QXmlStreamReader r(sst);
        while (!r.atEnd()) {
            r.readNext();
            // Each t element, in document order, becomes the next shared-string index.
            if (r.isStartElement() && r.name() == QLatin1String("t"))
                shared.append(unescapeCell(r.readElementText()));
        }
    }

    QXmlStreamReader r(xml);
    // row and col carry state across events; col is the current cell's zero-based column, set by
    // each c element.
    QStringList row;
    int col = -1;
    bool sharedCell = false;
    while (!r.atEnd()) {
        r.readNext();
        if (r.isStartElement()) {
            if (r.name() == QLatin1String("row")) {
                row.clear();
            } else if (r.name() == QLatin1String("c")) {
                col = columnOf(r.attributes().value("r").toString());
                sharedCell = r.attributes().value("t") == QLatin1String("s");
                // Pads with empty strings up to the cell's column, so skipped cells read "" and
                // the text lands at its sheet position; a first cell C1 gives three entries.
                while (row.size() <= col)
                    row.append(QString());
            } else if (r.name() == QLatin1String("t") && col >= 0) {
                // Inline strings carry their text in a t element.
                row[col] = unescapeCell(r.readElementText());
            } else if (r.name() == QLatin1String("v") && col >= 0 && sharedCell) {
                // A shared-string cell holds an index in v; an index out of range gives "". A v in
                // any other cell type is not read.
                row[col] = shared.value(r.readElementText().toInt());
            }
        } else if (r.isEndElement() && r.name() == QLatin1String("row")) {
            // The row is stored at its end tag; a row with no cells is stored as an empty list.
            sheet.rows.push_back(row);
        }
    }
    // ok reflects only whether the sheet XML parsed without error.
    sheet.ok = !r.hasError();
    return sheet;
}

} // namespace dbtest

int main(int argc, char** argv)
{
    // Needed for qApp, the TmpDir property and Qt SQL.
    QCoreApplication app(argc, argv);
    dbtest::log();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
