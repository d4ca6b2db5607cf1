/*
 * Base-class bodies for the face workers: the log lines and timer that bracket each request, and
 * the configuration copy that review workers keep and adjust per request.
 */
#include "common/FaceWorker/FaceWorker.h"

#include "common/protocol/ErrorCode.h"

#include <QDebug>

FaceWorker::FaceWorker(const QString &name, QObject *parent) : QObject(parent), m_name(name) {}

FaceWorker::~FaceWorker() = default;

void FaceWorker::setConfig(const FW::ReviewConfig &) {}

QElapsedTimer FaceWorker::started(const QString &type, const QString &key)
{
    qDebug() << type << key;
    QElapsedTimer timer;
    timer.start();
    return timer;
}

void FaceWorker::finished(const QString &type, const QString &key, int code, const QElapsedTimer &timer)
{
    qDebug() << type << "finish" << key << errorText(code) << "elapsed:" << timer.elapsed();
}

void ReviewFaceWorker::setConfig(const FW::ReviewConfig &conf)
{
    cfg = conf;
}

FW::ReviewConfig ReviewFaceWorker::requestConfig(bool glasses, const QString &bgColor) const
{
    // Works on a copy, so one request's glasses rule and colour never carry over to later
    // requests.
    FW::ReviewConfig conf = cfg;
    conf.noGlass = glasses;
    conf.color = QColor(bgColor);
    return conf;
}
