/* Portrait-segmentation kit: composites each camera frame over a plain background by a person mask.
 * A plain C boundary; no exception crosses it. All pixel buffers are 8-bit B, G, R with contiguous rows. */
#ifndef FKSEG_SDK_H
#define FKSEG_SDK_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#else
#include <stdbool.h>
#endif

#if defined(__GNUC__)
#define FKSEG_EXPORT __attribute__((visibility("default")))
#else
#define FKSEG_EXPORT
#endif

typedef void *FKSEG_HANDLE;

/* Result codes. */
enum {
    FKSEG_OK = 0,
    FKSEG_ERROR = 1,            /* inference or internal failure */
    FKSEG_INVALID_ARGUMENT = 2, /* null or unknown handle, bad size, bad pointer, bad model bytes */
    FKSEG_NOT_READY = 3         /* a frame before any reset */
};

/* Options of FKSEG_reset_handle, 20 bytes. */
typedef struct FKSEG_OPTIONS {
    uint8_t flag;               /*  0: unused */
    uint8_t reserved[3];        /*  1 */
    int32_t frames_in_flight;   /*  4: 1 returns the composite of the very frame given (the only value accepted) */
    int32_t param_int;          /*  8: network input long side, a multiple of 64 in 256..2048; 0 = FKSEG_INPUT_SIZE or 1024 */
    float param_float;          /* 12: unused */
    int32_t flag2;              /* 16: unused */
} FKSEG_OPTIONS;

FKSEG_EXPORT bool FKSEG_can_use_gpu(void);
FKSEG_EXPORT int FKSEG_create_handle(FKSEG_HANDLE *handle, const void *model, int size);
FKSEG_EXPORT int FKSEG_reset_handle(FKSEG_HANDLE handle, int camera_width, int camera_height,
                                    int background_width, int background_height,
                                    int camera_offset_x, int camera_offset_y, int reserved,
                                    const uint8_t *background, const FKSEG_OPTIONS *options);
FKSEG_EXPORT int FKSEG_process_frame(FKSEG_HANDLE handle, const uint8_t *frame, uint8_t *output,
                                     float *mask);
FKSEG_EXPORT int FKSEG_release_handle(FKSEG_HANDLE handle);
FKSEG_EXPORT int FKSEG_release_module(void);

/* Where the kit's own messages go (why the model or the runtime did not load, a network that failed):
 * each is one line of text, handed over during the call that raised it, from the thread that made
 * that call. Null, the default, writes them to standard error. */
typedef void (*FKSEG_LOG_CALLBACK)(const char *message);
FKSEG_EXPORT void FKSEG_set_log_callback(FKSEG_LOG_CALLBACK callback);

#ifdef __cplusplus
} /* extern "C" */

static_assert(sizeof(FKSEG_OPTIONS) == 20, "FKSEG_OPTIONS is 20 bytes");
static_assert(offsetof(FKSEG_OPTIONS, frames_in_flight) == 4, "FKSEG_OPTIONS.frames_in_flight");
static_assert(offsetof(FKSEG_OPTIONS, param_int) == 8, "FKSEG_OPTIONS.param_int");
static_assert(offsetof(FKSEG_OPTIONS, param_float) == 12, "FKSEG_OPTIONS.param_float");
static_assert(offsetof(FKSEG_OPTIONS, flag2) == 16, "FKSEG_OPTIONS.flag2");
#endif

#endif /* FKSEG_SDK_H */
