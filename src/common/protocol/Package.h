// Request and reply envelopes of the worker protocol.
#pragma once

#include "common/protocol/ErrorCode.h"
#include "common/protocol/ServiceType.h"

#include <QString>
#include <xpack/json.h>

// {type, key}; each service's StReq_<type> derives from it and adds `data`.
struct StReqPackage {
    QString type;
    QString key;

    // An empty key is replaced by a generated one (newKey).
    explicit StReqPackage(const QString& type = QString(), const QString& key = QString());

    // 32 lowercase hex digits of a new random UUID.
    static QString newKey();

    XPACK(type, key)
};

// {type, key, code, msg}; msg is always the table text of code.
struct StRepPackage {
    QString type;
    QString key;
    int code = 0;
    QString msg;

    explicit StRepPackage(const QString& type = QString(), const QString& key = QString(), int code = ErrOk);

    void setCode(int code);
    bool isOk() const { return code == ErrOk; }
    bool isInternalError() const { return code >= 130; }

    XPACK(type, key, code, msg)
};
