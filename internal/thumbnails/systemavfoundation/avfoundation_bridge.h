#pragma once

// The C face of the system media bridge: the first frame of a video as an
// 8-bit RGBA bitmap (premultiplied, bytes R G B A, upright by the track's
// transform, HDR tone-mapped), its duration and its creation date. Failure
// texts are kept per thread, so concurrent calls never read each other's.

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// A frame at or near `seconds` (the start when 0). Returns 0 and a buffer for
// fn_avfoundation_free, or a negative status with the text in
// fn_avfoundation_last_error.
int fn_avfoundation_first_frame(const char* path, uint8_t** out_pixels, int* out_width,
                                int* out_height, int* out_bytes_per_row, int* out_reserved,
                                double seconds);

// Whole seconds since 1970 of the movie's creation date.
int fn_avfoundation_creation_date(const char* path, int64_t* out_seconds);

// The movie's duration in milliseconds, rounded to the nearest.
int fn_avfoundation_duration_millis(const char* path, int64_t* out_millis);

// The text of this thread's last failure ("avfoundation: 未抽到帧" when none).
const char* fn_avfoundation_last_error(void);

// Releases a buffer from fn_avfoundation_first_frame.
void fn_avfoundation_free(uint8_t* pixels);

#ifdef __cplusplus
}
#endif
