// A fixture with a private copy of the program folder, from which the test starts the real worker.
#pragma once

#include <QString>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace kolvtest {

// The worker and the kits (no models) copied into a temporary folder, so that the worker writes a
// kolv.ini of its own; root is its data folder under the test's own HOME.
class WorkerFolderTest : public ::testing::Test
{
protected:
    void SetUp() override;

    // Links the build's model folder into the copy.
    bool linkModels();

    // The log of the worker of index idx; empty when there is none.
    QString log(const QString &idx = QStringLiteral("1")) const;

    QTemporaryDir dir;
    QString binDir;
    QString root;
    QString imgDir;
};

} // namespace kolvtest
