// A worker process in a copy of the program folder, and a client on its socket.
#pragma once

#include "TestData.h"
#include "WorkerClient.h"
#include "WorkerFolderTest.h"
#include "common/protocol/ErrorCode.h"
#include "common/protocol/LocalName.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "CiSkip.h"
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include <sys/stat.h>

namespace grelltest {

using Client = kolvtest::WorkerClient;
using kolvtest::modelsBuilt;
using kolvtest::photo;
using kolvtest::request;

// Generated keys are exactly 32 lower-case hex digits; the regex is compiled once and shared by
// every call.
inline bool isHexKey(const QString &key)
{
    static const QRegularExpression re(QStringLiteral("^[0-9a-f]{32}$"));
    return re.match(key).hasMatch();
}

class GrellServices : public kolvtest::WorkerFolderTest
{
protected:
    // Asks a connected worker to quit and gives it 30 s before killing it; a worker that was never
    // connected, or that ignored Quit, is killed and waited on for up to 5 s.
    void TearDown() override
    {
        if (client.sock && client.sock->state() == QLocalSocket::ConnectedState) {
            client.send(request("Quit", "quit", QJsonObject()));
            if (proc && !proc->waitForFinished(30000))
                proc->kill();
        }
        if (proc && proc->state() != QProcess::NotRunning) {
            proc->kill();
            proc->waitForFinished(5000);
        }
    }

    // Settings written into kolv.ini before the worker starts (it completes the rest).
    void setIni(const QString &key, const QVariant &value)
    {
        // QSettings writes the value out when it is destroyed at the end of this call, so the file
        // is on disk before startWorker runs.
        QSettings ini(binDir + "/kolv.ini", QSettings::IniFormat);
        ini.setValue(key, value);
    }

    // Starts the worker, with the kits' models when wanted, in the given environment, and connects.
    void startWorker(bool models, QProcessEnvironment env = QProcessEnvironment::systemEnvironment())
    {
        if (models) {
            ASSERT_TRUE(linkModels());
        }
        // Replacing the pointer destroys any earlier QProcess, so each test keeps one worker at a
        // time.
        proc.reset(new QProcess);
        proc->setProgram(binDir + "/grell");
        // The worker is started in binDir, the copied program folder, so it reads that folder's
        // kolv.ini.
        proc->setArguments({"--idx=1", "-c"});
        // The matting network at a smaller side keeps the tests quick; the results stay alike.
        if (!env.contains("FKSEG_INPUT_SIZE"))
            env.insert("FKSEG_INPUT_SIZE", "512");
        proc->setProcessEnvironment(env);
        proc->start();
        ASSERT_TRUE(proc->waitForStarted(5000));
        // Connects only after the process has started; a failure ends startWorker at that point.
        ASSERT_TRUE(client.connect());
    }

    QJsonObject call(const QString &type, const QString &key, const QJsonObject &data)
    {
        // Uses the client's default wait, unlike the kNeverMs calls for slow cases.
        return client.call(request(type, key, data));
    }

    QString tmpPath(const QString &name) const { return dir.filePath(name); }

    // Empty bytes give an empty file, and the path is returned in every case.
    QString writeFile(const QString &name, const QByteArray &bytes) const
    {
        const QString path = tmpPath(name);
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        f.write(bytes);
        return path;
    }

    QString writeImage(const QString &name, const cv::Mat &img) const
    {
        const QString path = tmpPath(name);
        // imwrite chooses the format from the extension, so .png names give lossless copies and
        // .jpg names give JPEGs.
        cv::imwrite(path.toStdString(), img);
        return path;
    }

    QString makeFifo(const QString &name) const
    {
        // Makes a named pipe readable and writable only by the owner; nothing opens it here, so a
        // reader that opens it would wait for a writer.
        const QString path = tmpPath(name);
        ::mkfifo(QFile::encodeName(path).constData(), 0600);
        return path;
    }

    std::unique_ptr<QProcess> proc;
    Client client;
};

// The do/while(0) wrapper lets the macro stand as one statement after an if; KOLV_TEST_BIN_DIR
// must be a string literal for the message to concatenate.
#define REQUIRE_MODELS()                                                                            \
    do {                                                                                            \
        if (!modelsBuilt())                                                                         \
            KOLV_SKIP_OUTSIDE_CI() << "kit models missing in " KOLV_TEST_BIN_DIR "/model (run tools/models/build.sh)"; \
    } while (0)

} // namespace grelltest
