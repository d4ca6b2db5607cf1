#pragma once
// A scripted stand-in for both kits: every call is recorded, results and faces come from the script.

#include "common/FaceKit/FkitKits.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include <vector>

namespace fake {

struct Script
{
    // Result of a face-kit entry by name ("Detect", "GetAttribute#1" for face index 1, ...).
    QMap<QString, int> results;
    std::vector<FK_FACE> faces;         // what Detect finds
    FK_DETECT_CONFIG detectConfig{{11, 12, 13, 1, 15, 16, 17, 18, 19}};
    QByteArray feature = QByteArray("\x01\x02\x03\x04", 4);
    double score = 0.75;
    bool canUseGpu = false;

    // Segmentation: the output is filled with this byte, unless the result is non-zero.
    QMap<QString, int> segResults;
    unsigned char segFill = 7;
};

struct Record
{
    QStringList calls;                  // entry names in call order
    int imagesCreated = 0;
    int imagesDestroyed = 0;
    int lastImageWidth = 0, lastImageHeight = 0;
    int lastImageMode = -1;
    QByteArray lastImagePixels;         // copied at Detect time, through the handle
    FK_DETECT_CONFIG setConfig{};
    uint32_t attributeFlags = 0;
    QByteArray faceModel;               // bytes handed to CreateApiHandle
    QByteArray segModel;
    // FKSEG_reset_handle arguments
    int camW = 0, camH = 0, bgW = 0, bgH = 0, offX = -1, offY = -1, reserved = -1;
    QByteArray background;
    FKSEG_OPTIONS options{};
    bool maskPassed = true;
};

Script &script();
Record &record();

// Installs the fake in the adapter (and resets script and record).
void install();

FK_FACE face(float confidence, int left = 10, int top = 20, int right = 110, int bottom = 140);

} // namespace fake
