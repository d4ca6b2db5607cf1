#include "common/FaceWorker/FaceWorker.h"

FaceWorker::FaceWorker(const QString &name, QObject *parent) : QObject(parent), m_name(name) {}

FaceWorker::~FaceWorker() = default;

void FaceWorker::setConfig(const FW::ReviewConfig &) {}

void ReviewFaceWorker::setConfig(const FW::ReviewConfig &conf)
{
    cfg = conf;
}

FW::ReviewConfig ReviewFaceWorker::requestConfig(bool glasses, const QString &bgColor) const
{
    FW::ReviewConfig conf = cfg;
    conf.noGlass = glasses;
    conf.color = QColor(bgColor);
    return conf;
}
