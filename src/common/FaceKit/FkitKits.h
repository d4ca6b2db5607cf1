#pragma once

// The adapter's binding to the two kits. Only the adapter (and its tests, which substitute a
// scripted kit) include this header; everything else sees faces through Fkit.h.

#include "common/FaceKit/Fkit.h"
#include "facekit_sdk.h"
#include "fkseg_sdk.h"

struct FkitKits
{
    const FK_FACE_API *face = nullptr;
    bool (*segCanUseGpu)() = nullptr;
    int (*segCreateHandle)(FKSEG_HANDLE *, const void *, int) = nullptr;
    int (*segResetHandle)(FKSEG_HANDLE, int, int, int, int, int, int, int, const uint8_t *,
                          const FKSEG_OPTIONS *) = nullptr;
    int (*segProcessFrame)(FKSEG_HANDLE, const uint8_t *, uint8_t *, float *) = nullptr;
    int (*segReleaseHandle)(FKSEG_HANDLE) = nullptr;
    int (*segReleaseModule)() = nullptr;
    // Where each kit sends its own messages; null for a kit that has none to give.
    void (*faceSetLog)(FK_LOG_CALLBACK) = nullptr;
    void (*segSetLog)(FKSEG_LOG_CALLBACK) = nullptr;
};

// The vendor kits the worker links against.
FkitKits fkitRealKits();

// Replaces the kits the adapter calls (tests only) and forgets the handles of the old ones;
// returns the set in use before.
FkitKits fkitSetKits(const FkitKits &kits);

// The adapter's reading of one kit record; false (attr untouched) below the confidence threshold.
bool parseMgFace(const FK_FACE &face, const Fkit::StFaceConfig &config, Fkit::StFaceAttr &attr);

// Kit result -> system code.
int mapFaceKitCode(int result);
int mapFkSegCode(int result);
