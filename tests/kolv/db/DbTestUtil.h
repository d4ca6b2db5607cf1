#pragma once

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <QSqlDatabase>
#include <QStringList>
#include <QTemporaryDir>
#include <QVariant>

#include <memory>
#include <vector>

// Captured log lines (message text only) and helpers shared by the database tests.
namespace dbtest {

// Installed by main for the whole run.
LogCapture& log();
bool logHas(const QString& text);
int logCount(const QString& text);

// A fresh work root per test, set as the application property TmpDir.
class WorkRoot : public ::testing::Test
{
protected:
    void SetUp() override;
    void TearDown() override;

    QString dbPath() const;
    // Runs statements on a connection of its own (closed afterwards); false on the first failure.
    bool exec(const QStringList& statements);
    // Every row of a query, each row a list of values.
    std::vector<QVariantList> rows(const QString& select);
    QVariant scalar(const QString& select);
    QStringList tables();
    QStringList columns(const QString& table);
    // Builds a version-0 file from the c0 script, as older consoles left it.
    void makeVersion0();

    std::unique_ptr<QTemporaryDir> dir;
};

// Cells of the first sheet of an xlsx file, row by row, read back by unzipping it.
struct Sheet
{
    bool ok = false;
    std::vector<QStringList> rows;   // cell texts; missing cells are ""
    QString sheetXml;
    QString stylesXml;
};
Sheet readXlsx(const QString& path);

} // namespace dbtest
