// Result codes shared by the worker and the console, and their fixed texts.
#pragma once

#include <QString>
#include <QtGlobal>

// Named codes; the code table in ErrorCode.cpp holds the one text of each.
enum ErrorCode : int {
    ErrUnknown = -1,
    ErrOk = 0,
    ErrQuality = 101,         // no JPEG quality reaches the minimum file size
    ErrYaw = 102,
    ErrPitch = 103,
    ErrFeatureIncomplete = 104,
    ErrEyeClosed = 105,
    ErrMouthOpen = 106,
    ErrNoFace = 107,
    ErrGlasses = 108,
    ErrMultiFace = 109,
    ErrFileValidate = 110,
    ErrInvalidFeature = 111,
    ErrRoll = 112,
    ErrImageTooSmall = 113,
    ErrHeadNotCentred = 114,
    ErrFaceTooWide = 115,
    ErrFaceTooNarrow = 116,
    ErrHeadTooHigh = 117,
    ErrHeadTooLow = 118,
    ErrFileTooLarge = 119,
    ErrFileTooSmall = 120,
    ErrBodyTooNarrow = 121,
    ErrFileMissing = 122,
    ErrBlurred = 123,
    ErrBgColor = 124,
    ErrImageTooLarge = 125,
    ErrModelLoad = 130,
    ErrImageNotProduced = 131,
    ErrInvalidImage = 132,
    ErrInvalidArgument = 133,
    ErrIndexOutOfRange = 136,
    ErrOpenGL = 138,
    ErrInvalidRequest = 139,
};

// Message text of a code; a code without a row gives the text of -1.
QString errorText(int code);

// Byte count as short text for log lines, e.g. "1.50 KB".
QString sizeText(quint32 bytes);
