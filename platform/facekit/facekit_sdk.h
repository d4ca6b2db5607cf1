/* Face-analysis kit: detection, attributes, features and their comparison.
 * A plain C boundary: the worker binds the exported table `fk_face` by entry index and the
 * 768-byte FK_FACE record by byte offset, so both layouts are pinned below. No exception crosses it. */
#ifndef FACEKIT_SDK_H
#define FACEKIT_SDK_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define FK_EXPORT __attribute__((visibility("default")))
#else
#define FK_EXPORT
#endif

typedef int32_t FK_RESULT;
typedef void *FK_API_HANDLE;
typedef void *FK_IMAGE_HANDLE;

/* Result codes. */
enum {
    FK_OK = 0,
    FK_INVALID_ARGUMENT = 1,   /* a size, index, flag or pointer the kit cannot use */
    FK_INVALID_HANDLE = 2,     /* a null or unknown API or image handle */
    FK_INDEX_OUT_OF_RANGE = 3, /* a face index beyond the last detection */
    FK_MODEL_ERROR = 104,      /* model bytes truncated or of another format */
    FK_GL_ERROR = 201          /* accelerator failure; never raised by the CPU build */
};

/* GetAttribute flags. */
enum {
    FK_ATTR_POSE = 1,
    FK_ATTR_EYE_STATUS = 2,
    FK_ATTR_MOUTH_STATUS = 4,
    FK_ATTR_AGE_GENDER = 8,
    FK_ATTR_BLURNESS = 16,
    FK_ATTR_MINORITY = 32
};

/* SetImageData modes. */
enum { FK_IMAGE_GRAY = 0, FK_IMAGE_BGR = 1 };

/* Eye score order, per eye; the six scores sum to 1. */
enum {
    FK_EYE_NOGLASS_OPEN = 0,
    FK_EYE_NOGLASS_CLOSE = 1,
    FK_EYE_GLASS_OPEN = 2,
    FK_EYE_GLASS_CLOSE = 3,
    FK_EYE_DARK_GLASS = 4,
    FK_EYE_OCCLUDED = 5
};

/* Mouth score order; the four scores sum to 1. */
enum { FK_MOUTH_OPEN = 0, FK_MOUTH_CLOSE = 1, FK_MOUTH_MASK = 2, FK_MOUTH_OTHER = 3 };

typedef struct FK_RECT {
    int32_t left;
    int32_t top;
    int32_t right;
    int32_t bottom;
} FK_RECT;

/* One face. Landmarks are kit data: 68 points (x, y) as floats in image pixels, then spare room. */
typedef struct FK_FACE {
    uint8_t kit_header[4];     /*   0 */
    FK_RECT rect;              /*   4 */
    float landmarks[162];      /*  20 */
    float confidence;          /* 668 */
    float pitch;               /* 672, radians */
    float yaw;                 /* 676, radians */
    float roll;                /* 680, radians */
    float left_eye[6];         /* 684 */
    float right_eye[6];        /* 708 */
    float age;                 /* 732 */
    float gender_w;            /* 736 */
    float gender_m;            /* 740 */
    float blurness;            /* 744, 0 sharp .. 1 blurred */
    float minority;            /* 748 */
    float mouth[4];            /* 752 */
} FK_FACE;                     /* 768 */

/* Detection configuration: nine int32 values; index 3 is the mode (0 plain detection, 1 tracking). */
typedef struct FK_DETECT_CONFIG {
    int32_t values[9];
} FK_DETECT_CONFIG;

enum { FK_DETECT_MODE_INDEX = 3 };

typedef FK_RESULT (*FK_UNUSED_ENTRY)(void);

/* The exported table; the worker calls entries by index. Unused slots answer FK_INVALID_ARGUMENT. */
typedef struct FK_FACE_API {
    FK_RESULT (*CreateApiHandle)(const void *model, int32_t size, FK_API_HANDLE *handle);  /*  0 */
    FK_UNUSED_ENTRY reserved1;                                                             /*  1 */
    FK_RESULT (*ReleaseApiHandle)(FK_API_HANDLE handle);                                   /*  2 */
    FK_UNUSED_ENTRY reserved3;                                                             /*  3 */
    const char *(*GetVersionText)(void);                                                   /*  4 */
    FK_UNUSED_ENTRY reserved5;                                                             /*  5 */
    FK_UNUSED_ENTRY reserved6;                                                             /*  6 */
    FK_UNUSED_ENTRY reserved7;                                                             /*  7 */
    FK_UNUSED_ENTRY reserved8;                                                             /*  8 */
    FK_RESULT (*GetDetectConfig)(FK_API_HANDLE handle, FK_DETECT_CONFIG *config);          /*  9 */
    FK_RESULT (*SetDetectConfig)(FK_API_HANDLE handle, const FK_DETECT_CONFIG *config);    /* 10 */
    FK_RESULT (*Detect)(FK_API_HANDLE handle, FK_IMAGE_HANDLE image, int32_t *count);      /* 11 */
    FK_RESULT (*GetFaceInfo)(FK_API_HANDLE handle, int32_t index, FK_FACE *face);          /* 12 */
    FK_UNUSED_ENTRY reserved13;                                                            /* 13 */
    FK_RESULT (*GetAttribute)(FK_API_HANDLE handle, FK_IMAGE_HANDLE image, int32_t index,
                              uint32_t flags, FK_FACE *face);                              /* 14 */
    FK_RESULT (*CreateImageHandle)(int32_t width, int32_t height, FK_IMAGE_HANDLE *image); /* 15 */
    FK_RESULT (*SetImageData)(FK_IMAGE_HANDLE image, const uint8_t *pixels, int32_t mode); /* 16 */
    FK_RESULT (*DestroyImageHandle)(FK_IMAGE_HANDLE image);                                /* 17 */
    FK_RESULT (*ComputeFaceFeature)(FK_API_HANDLE handle, FK_IMAGE_HANDLE image, int32_t index,
                                    int32_t *length);                                      /* 18 */
    FK_RESULT (*ReadFaceFeature)(FK_API_HANDLE handle, uint8_t *buffer, int32_t length);   /* 19 */
    FK_RESULT (*FaceCompare)(FK_API_HANDLE handle, const uint8_t *feature1, const uint8_t *feature2,
                             int32_t length, double *score);                               /* 20 */
    FK_UNUSED_ENTRY reserved21;                                                            /* 21 */
    FK_UNUSED_ENTRY reserved22;                                                            /* 22 */
    FK_UNUSED_ENTRY reserved23;                                                            /* 23 */
    FK_RESULT (*ShutDown)(void);                                                           /* 24 */
} FK_FACE_API;

FK_EXPORT extern const FK_FACE_API fk_face;

/* Where the kit's own messages go (why a model or the runtime did not load, a network that failed on
 * its input): each is one line of text, handed over during the call that raised it, from the thread
 * that made that call. Null, the default, writes them to standard error. */
typedef void (*FK_LOG_CALLBACK)(const char *message);
FK_EXPORT void FK_SetLogCallback(FK_LOG_CALLBACK callback);

#ifdef __cplusplus
} /* extern "C" */

static_assert(sizeof(FK_RECT) == 16, "FK_RECT layout");
static_assert(sizeof(FK_FACE) == 768, "FK_FACE is 768 bytes");
static_assert(offsetof(FK_FACE, rect) == 4, "FK_FACE.rect");
static_assert(offsetof(FK_FACE, landmarks) == 20, "FK_FACE.landmarks");
static_assert(offsetof(FK_FACE, confidence) == 668, "FK_FACE.confidence");
static_assert(offsetof(FK_FACE, pitch) == 672, "FK_FACE.pitch");
static_assert(offsetof(FK_FACE, yaw) == 676, "FK_FACE.yaw");
static_assert(offsetof(FK_FACE, roll) == 680, "FK_FACE.roll");
static_assert(offsetof(FK_FACE, left_eye) == 684, "FK_FACE.left_eye");
static_assert(offsetof(FK_FACE, right_eye) == 708, "FK_FACE.right_eye");
static_assert(offsetof(FK_FACE, age) == 732, "FK_FACE.age");
static_assert(offsetof(FK_FACE, gender_w) == 736, "FK_FACE.gender_w");
static_assert(offsetof(FK_FACE, gender_m) == 740, "FK_FACE.gender_m");
static_assert(offsetof(FK_FACE, blurness) == 744, "FK_FACE.blurness");
static_assert(offsetof(FK_FACE, minority) == 748, "FK_FACE.minority");
static_assert(offsetof(FK_FACE, mouth) == 752, "FK_FACE.mouth");
static_assert(sizeof(FK_DETECT_CONFIG) == 36, "FK_DETECT_CONFIG is 36 bytes");
static_assert(offsetof(FK_FACE_API, CreateApiHandle) == 0 * sizeof(void *), "fk_face[0]");
static_assert(offsetof(FK_FACE_API, ReleaseApiHandle) == 2 * sizeof(void *), "fk_face[2]");
static_assert(offsetof(FK_FACE_API, GetVersionText) == 4 * sizeof(void *), "fk_face[4]");
static_assert(offsetof(FK_FACE_API, GetDetectConfig) == 9 * sizeof(void *), "fk_face[9]");
static_assert(offsetof(FK_FACE_API, SetDetectConfig) == 10 * sizeof(void *), "fk_face[10]");
static_assert(offsetof(FK_FACE_API, Detect) == 11 * sizeof(void *), "fk_face[11]");
static_assert(offsetof(FK_FACE_API, GetFaceInfo) == 12 * sizeof(void *), "fk_face[12]");
static_assert(offsetof(FK_FACE_API, GetAttribute) == 14 * sizeof(void *), "fk_face[14]");
static_assert(offsetof(FK_FACE_API, CreateImageHandle) == 15 * sizeof(void *), "fk_face[15]");
static_assert(offsetof(FK_FACE_API, SetImageData) == 16 * sizeof(void *), "fk_face[16]");
static_assert(offsetof(FK_FACE_API, DestroyImageHandle) == 17 * sizeof(void *), "fk_face[17]");
static_assert(offsetof(FK_FACE_API, ComputeFaceFeature) == 18 * sizeof(void *), "fk_face[18]");
static_assert(offsetof(FK_FACE_API, ReadFaceFeature) == 19 * sizeof(void *), "fk_face[19]");
static_assert(offsetof(FK_FACE_API, FaceCompare) == 20 * sizeof(void *), "fk_face[20]");
static_assert(offsetof(FK_FACE_API, ShutDown) == 24 * sizeof(void *), "fk_face[24]");
static_assert(sizeof(FK_FACE_API) == 25 * sizeof(void *), "fk_face has 25 entries");
#endif

#endif /* FACEKIT_SDK_H */
