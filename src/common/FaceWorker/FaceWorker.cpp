#include "common/FaceWorker/FaceWorker.h"

FaceWorker::FaceWorker(const QString &name, QObject *parent) : QObject(parent), m_name(name) {}

FaceWorker::~FaceWorker() = default;

void FaceWorker::setConfig(const FW::ReviewConfig &) {}
