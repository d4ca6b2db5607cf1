// A worker process in a copy of the program folder, and a client on its socket.
#pragma once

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

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include <sys/stat.h>

namespace grelltest {

inline const QByteArray &terminator()
{
    static const QByteArray t("#brenkend\n");
    return t;
}

class Client
{
public:
    bool connect(int timeoutMs = 20000)
    {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < timeoutMs) {
            sock.reset(new QLocalSocket);
            sock->connectToServer(localServerName("1"));
            if (sock->waitForConnected(500))
                return true;
            QThread::msleep(100);
        }
        return false;
    }

    void send(const QByteArray &payload)
    {
        sock->write(payload + terminator());
        sock->waitForBytesWritten(2000);
    }

    // The next reply, or an empty object when none arrives in time (model loading included).
    QJsonObject reply(int timeoutMs = 180000)
    {
        QElapsedTimer t;
        t.start();
        while (buffer.indexOf(terminator()) < 0 && t.elapsed() < timeoutMs) {
            if (sock->state() != QLocalSocket::ConnectedState && sock->bytesAvailable() == 0)
                break;
            sock->waitForReadyRead(100);
            buffer += sock->readAll();
        }
        const int end = buffer.indexOf(terminator());
        if (end < 0)
            return QJsonObject();
        const QByteArray frame = buffer.left(end);
        buffer.remove(0, end + terminator().size());
        return QJsonDocument::fromJson(frame).object();
    }

    std::unique_ptr<QLocalSocket> sock;
    QByteArray buffer;
};

inline QByteArray request(const QString &type, const QString &key, const QJsonObject &data)
{
    const QJsonObject o{{"type", type}, {"key", key}, {"data", data}};
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

inline QString photo(const char *name)
{
    return QStringLiteral(KOLV_TEST_PHOTOS_DIR "/") + QLatin1String(name);
}

inline bool isHexKey(const QString &key)
{
    static const QRegularExpression re(QStringLiteral("^[0-9a-f]{32}$"));
    return re.match(key).hasMatch();
}

class GrellServices : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        const QDir src(QStringLiteral(KOLV_TEST_BIN_DIR));
        ASSERT_TRUE(src.exists("grell")) << "grell not built";
        binDir = dir.filePath("bin");
        QDir().mkpath(binDir);
        for (const QString &f : src.entryList({"grell", "*.so", "*.so.*"}, QDir::Files))
            ASSERT_TRUE(QFile::copy(src.filePath(f), binDir + "/" + f)) << f.toStdString();
        QFile::setPermissions(binDir + "/grell", QFile::permissions(src.filePath("grell")));
        root = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation) + "/SELK/kolv";
        imgDir = root + "/img";
    }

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

    static bool modelsBuilt()
    {
        const QString models = QStringLiteral(KOLV_TEST_BIN_DIR "/model");
        return QFile::exists(models + "/facekit/facekit-model.bin") && QFile::exists(models + "/fkseg/model.cpu");
    }

    bool linkModels() { return QFile::link(QStringLiteral(KOLV_TEST_BIN_DIR "/model"), binDir + "/model"); }

    // Settings written into kolv.ini before the worker starts (it completes the rest).
    void setIni(const QString &key, const QVariant &value)
    {
        QSettings ini(binDir + "/kolv.ini", QSettings::IniFormat);
        ini.setValue(key, value);
    }

    // Starts the worker, with the kits' models when wanted, and connects.
    void startWorker(bool models)
    {
        if (models) {
            ASSERT_TRUE(linkModels());
        }
        proc.reset(new QProcess);
        proc->setProgram(binDir + "/grell");
        proc->setArguments({"--idx=1", "-c"});
        // The matting network at a smaller side keeps the tests quick; the results stay alike.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        if (!env.contains("FKSEG_INPUT_SIZE"))
            env.insert("FKSEG_INPUT_SIZE", "512");
        proc->setProcessEnvironment(env);
        proc->start();
        ASSERT_TRUE(proc->waitForStarted(5000));
        ASSERT_TRUE(client.connect());
    }

    QJsonObject call(const QString &type, const QString &key, const QJsonObject &data)
    {
        client.send(request(type, key, data));
        return client.reply();
    }

    QString log() const
    {
        QFile f(root + "/log/grell-1.log");
        f.open(QIODevice::ReadOnly);
        return QString::fromUtf8(f.readAll());
    }

    QString tmpPath(const QString &name) const { return dir.filePath(name); }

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
        cv::imwrite(path.toStdString(), img);
        return path;
    }

    QString makeFifo(const QString &name) const
    {
        const QString path = tmpPath(name);
        ::mkfifo(QFile::encodeName(path).constData(), 0600);
        return path;
    }

    QTemporaryDir dir;
    QString binDir;
    QString root;
    QString imgDir;
    std::unique_ptr<QProcess> proc;
    Client client;
};

#define REQUIRE_MODELS()                                                                            \
    do {                                                                                            \
        if (!modelsBuilt())                                                                         \
            GTEST_SKIP() << "kit models missing in " KOLV_TEST_BIN_DIR "/model (run tools/models/build.sh)"; \
    } while (0)

} // namespace grelltest
