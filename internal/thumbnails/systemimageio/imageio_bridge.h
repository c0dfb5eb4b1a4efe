#pragma once

// The C face of the system image bridge: HEIC and AVIF bytes in, an 8-bit
// RGBA bitmap (premultiplied, bytes R G B A) out. Failure texts are kept per
// thread, so concurrent decodes never read each other's.

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Decodes the primary image of `data`, with the container's own rotation and
// mirroring applied. Returns 0 and a buffer for fn_imageio_free, or a
// negative status with the text in fn_imageio_last_error. The buffer is the
// decoder's own: its rows may be longer than 4 * width bytes, as
// out_bytes_per_row says.
int fn_imageio_decode_heic(const uint8_t* data, size_t length, uint8_t** out_pixels, int* out_width,
                           int* out_height, int* out_bytes_per_row, int* out_reserved);

// The size of the primary image from the container alone, without decoding:
// 0 on success, else a negative status as above.
int fn_imageio_heic_size(const uint8_t* data, size_t length, int* out_width, int* out_height);

// The text of this thread's last failure ("heic: 未解码出图像" when none).
const char* fn_imageio_last_error(void);

// Releases a buffer from fn_imageio_decode_heic (with the image it belongs
// to); any other pointer is left alone. Safe from any thread.
void fn_imageio_free(uint8_t* pixels);

#ifdef __cplusplus
}
#endif
