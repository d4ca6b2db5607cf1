// grell: the photo review worker. Serves JSON requests on its local socket until "Quit".

#include "common/FaceWorker/FWServices.h"
#include "common/dump/Dump.h"
#include "common/log/Logger.h"
#include "common/Photo/DecodeApart.h"
#include "common/Photo/PhotoInput.h"
#include "common/protocol/LocalName.h"
#include "kolv/Config/AppConfig.h"
#include "kolv/Config/UserConfig.h"
#include "orna/Core/FaceCenter/FaceCenter.h"
#include "orna/Core/Server/Server.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDate>
#include <QDebug>
#include <QDir>
#include <QStandardPaths>

#include <memory>

namespace {

const char *const kBuildStamp = "220331140230";

// What the router hands to the face-analysis thread: each service type, and whether its worker
// takes the request's data as the router parsed it.
QHash<QString, bool> faceServices()
{
    QHash<QString, bool> out;
    for (const FW::Service &service : FW::services())
        out.insert(QString::fromLatin1(service.type), service.freeData);
    return out;
}

} // namespace

int main(int argc, char *argv[])
{
    FW::confineDecoder(argv);
    // Started again by itself as the photo decoder's host: nothing else of the worker runs there.
    if (const int host = FW::runDecodeHostIfAsked(argc, argv); host >= 0)
        return host;
    QCoreApplication app(argc, argv);
    // kolv.ini and the model files are found relative to the program.
    QDir::setCurrent(QCoreApplication::applicationDirPath());
    QCoreApplication::setApplicationVersion(QStringLiteral("%1.%2.%3-%4")
                                                .arg(KOLV_VERSION_MAJOR)
                                                .arg(KOLV_VERSION_MINOR)
                                                .arg(KOLV_VERSION_MICRO)
                                                .arg(QLatin1String(kBuildStamp)));

    QCommandLineParser parser;
    parser.addVersionOption();
    parser.addOption(QCommandLineOption(QStringLiteral("idx"), QString(), QStringLiteral("idx"), QStringLiteral("1")));
    parser.addOption(QCommandLineOption(QStringLiteral("c")));
    parser.process(app);
    const QString idx = parser.value(QStringLiteral("idx"));

    // The console's work root, so both programs share it.
    const QString docs = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    const QString root = QStringLiteral("%1/%2/%3").arg(docs, QStringLiteral("SELK"), QStringLiteral("kolv"));
    const QString logDir = root + QStringLiteral("/log");
    const QString imgDir = root + QStringLiteral("/img");
    const QString cacheDir =
        QStringLiteral("%1/cache/%2").arg(root, QDate::currentDate().toString(QStringLiteral("yyyyMMdd")));
    app.setProperty("TmpDir", root);
    app.setProperty("LogDir", logDir);
    app.setProperty("ImgDir", imgDir);
    app.setProperty("CacheDir", cacheDir);
    QDir().mkpath(imgDir);
    QDir().mkpath(cacheDir);

    Logger::Config logConfig;
    logConfig.dir = logDir;
    logConfig.suffix = QStringLiteral("-%1").arg(idx);
    logConfig.level = 0;
    logConfig.console = !parser.isSet(QStringLiteral("c"));
    std::unique_ptr<Logger> logger(new Logger(logConfig));

    Dump::init(root + QStringLiteral("/dump"), QString());

    CAppConfig::instance().init(QStringLiteral("kolv.ini"), 0);
    CUserConfig::instance().init(QStringLiteral("%1/user.ini").arg(root), 0);

    Server *server = Server::instance();
    server->router()->setFaceServices(faceServices());
    if (!server->listenLocal(localServerName(idx))) {
        qInfo() << "Exit code" << 1;
        return 1;
    }

    // No file, however crafted, holds the face-analysis thread or the worker's memory past the
    // decoding bounds.
    FW::decodeApart();

    FaceCenter center;
    QObject::connect(server->router(), &Router::facework, &center, &FaceCenter::work);
    QObject::connect(server->router(), &Router::closed, &center, &FaceCenter::onClosed);
    QObject::connect(&center, &FaceCenter::finish, server, &Server::sendData);
    QObject::connect(&center, &FaceCenter::done, server, &Server::onDone);
    // At once, not queued: no waiting request may start between "Quit" and the end of the event loop.
    QObject::connect(server->router(), &Router::quitting, &center, [&center] { center.requestInterruption(); },
                     Qt::DirectConnection);
    center.start(QThread::InheritPriority);

    const int code = app.exec();
    FW::stopDecodeHost();
    qInfo() << "Exit code" << code;
    return code;
}
