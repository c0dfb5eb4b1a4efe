/*
 * Decodes HEIC and AVIF bytes through libheif behind plain C functions. Both entry points clear
 * the thread's failure text, check their arguments and open the primary image with OpenPrimary;
 * one then reads only the size, the other decodes to RGBA and premultiplies where needed. A
 * decoded image is kept in a process-wide table under the address of its pixels, so the caller
 * holds just that pointer, and fn_imageio_free uses it to find the image to release.
 */
#include "internal/thumbnails/systemimageio/imageio_bridge.h"

#include <libheif/heif.h>

#include <memory>
#include <mutex>
#include <unordered_map>

#include "internal/thumbnails/systembridge/bitmap.h"

namespace {

// An empty string means that no failure is recorded, which is why both entry points reset it
// first.
thread_local char last_error[256];

int Fail(int status, const char* text) {
  return korvalin::systembridge::RecordFailure(last_error, status, text);
}

struct ContextDeleter {
  void operator()(heif_context* c) const { heif_context_free(c); }
};
struct HandleDeleter {
  void operator()(heif_image_handle* h) const { heif_image_handle_release(h); }
};
struct ImageDeleter {
  void operator()(heif_image* i) const { heif_image_release(i); }
};
struct OptionsDeleter {
  void operator()(heif_decoding_options* o) const { heif_decoding_options_free(o); }
};
using Context = std::unique_ptr<heif_context, ContextDeleter>;
using Handle = std::unique_ptr<heif_image_handle, HandleDeleter>;

// Decoded images lent out by their pixels, until fn_imageio_free gives them
// back. Handing out libheif's own buffer spares a second full-size copy.
struct Lent {
  std::mutex mutex;
  // From the pixel pointer handed out to the image that owns those pixels. The mutex guards each
  // access, as a buffer may be freed on another thread than the one that decoded it.
  std::unordered_map<const uint8_t*, heif_image*> images;
};

Lent& LentImages() {
  static Lent* lent = new Lent();  // never destroyed: frees may come during exit
  return *lent;
}

// Opens the container and its primary image; 0 or a failure status.
int OpenPrimary(const uint8_t* data, size_t length, Context* context, Handle* handle) {
  context->reset(heif_context_alloc());
  if (!*context) return Fail(-2, "heic: 构造 CFData 失败");
  // libheif goes on reading from `data` itself, so the bytes must stay valid as long as the
  // context. Both callers keep the context in a local, so it is gone when they return.
  heif_error err =
      heif_context_read_from_memory_without_copy(context->get(), data, length, nullptr);
  if (err.code != heif_error_Ok) return Fail(-3, "heic: 无法识别为图像（ImageIO 拒绝）");
  heif_image_handle* h = nullptr;
  err = heif_context_get_primary_image_handle(context->get(), &h);
  if (err.code != heif_error_Ok || h == nullptr) {
    return Fail(-4, "heic: 无法解码该图像（可能是不支持的 HEVC 配置）");
  }
  handle->reset(h);
  return 0;
}

}  // namespace

extern "C" int fn_imageio_heic_size(const uint8_t* data, size_t length, int* out_width,
                                    int* out_height) {
  last_error[0] = '\0';
  if (data == nullptr || length == 0 || out_width == nullptr || out_height == nullptr) {
    return Fail(-1, "heic: 参数非法");
  }
  *out_width = *out_height = 0;
  Context context;
  Handle handle;
  // In the callers the handle is declared after the context, so it is released before it.
  if (int status = OpenPrimary(data, length, &context, &handle); status != 0) return status;
  const int width = heif_image_handle_get_width(handle.get());
  const int height = heif_image_handle_get_height(handle.get());
  if (width < 1 || height < 1) return Fail(-5, "heic: 图像尺寸非法");
  *out_width = width;
  *out_height = height;
  return 0;
}

extern "C" int fn_imageio_decode_heic(const uint8_t* data, size_t length, uint8_t** out_pixels,
                                      int* out_width, int* out_height, int* out_bytes_per_row,
                                      int* out_reserved) {
  last_error[0] = '\0';
  if (data == nullptr || length == 0 || out_pixels == nullptr || out_width == nullptr ||
      out_height == nullptr || out_bytes_per_row == nullptr || out_reserved == nullptr) {
    return Fail(-1, "heic: 参数非法");
  }
  *out_pixels = nullptr;
  *out_reserved = 0;

  Context context;
  Handle handle;
  // *out_pixels is null by now, so a failure from here on leaves the caller no buffer to free.
  if (int status = OpenPrimary(data, length, &context, &handle); status != 0) return status;

  // The container's rotation and mirroring are applied (never EXIF on top).
  std::unique_ptr<heif_decoding_options, OptionsDeleter> options(heif_decoding_options_alloc());
  options->ignore_transformations = 0;
  heif_image* decoded = nullptr;
  heif_error err = heif_decode_image(handle.get(), &decoded, heif_colorspace_RGB,
                                     heif_chroma_interleaved_RGBA, options.get());
  // Owned before the error is looked at, so each early return below releases whatever was decoded.
  std::unique_ptr<heif_image, ImageDeleter> image(decoded);
  if (err.code != heif_error_Ok || !image) {
    return Fail(-4, "heic: 无法解码该图像（可能是不支持的 HEVC 配置）");
  }
  const int width = heif_image_get_width(image.get(), heif_channel_interleaved);
  const int height = heif_image_get_height(image.get(), heif_channel_interleaved);
  if (width < 1 || height < 1) return Fail(-5, "heic: 图像尺寸非法");

  int stride = 0;
  uint8_t* plane = heif_image_get_plane(image.get(), heif_channel_interleaved, &stride);
  // Compared in 64 bits, as width * 4 could overflow an int. The loop below and the caller both
  // count on full rows.
  if (plane == nullptr || stride < static_cast<int64_t>(width) * 4) {
    return Fail(-7, "heic: 创建位图上下文失败");
  }
  // Colours that are already premultiplied must be left alone, or they would be darkened twice.
  if (heif_image_handle_has_alpha_channel(handle.get()) &&
      !heif_image_handle_is_premultiplied_alpha(handle.get())) {
    for (int y = 0; y < height; ++y) {
      uint8_t* p = plane + static_cast<size_t>(y) * stride;
      for (int x = 0; x < width; ++x, p += 4) {
        const unsigned a = p[3];
        // Adding 127 rounds to the nearest: colour 200 with alpha 128 gives (25600 + 127) / 255 =
        // 100. Alpha 255 keeps the colour and alpha 0 makes it 0.
        for (int c = 0; c < 3; ++c) p[c] = static_cast<uint8_t>((p[c] * a + 127) / 255);
      }
    }
  }
  {
    Lent& lent = LentImages();
    std::lock_guard lock(lent.mutex);
    // The table owns the image from here on. It is entered before the pointer is handed out, so a
    // free can find it.
    lent.images.emplace(plane, image.release());
  }
  *out_pixels = plane;
  *out_width = width;
  *out_height = height;
  *out_bytes_per_row = stride;
  return 0;
}

extern "C" const char* fn_imageio_last_error(void) {
  // The pointer leads into this thread's own buffer, so the next failing or clearing call on the
  // thread changes the text behind it.
  return last_error[0] != '\0' ? last_error : "heic: 未解码出图像";
}

extern "C" void fn_imageio_free(uint8_t* pixels) {
  if (pixels == nullptr) return;
  heif_image* image = nullptr;
  {
    Lent& lent = LentImages();
    std::lock_guard lock(lent.mutex);
    auto it = lent.images.find(pixels);
    if (it == lent.images.end()) return;
    // Taken out of the table under the lock but released after it, so that freeing a large image
    // does not hold up other threads.
    image = it->second;
    lent.images.erase(it);
  }
  // The whole decoded image goes, not only the pixels handed out.
  heif_image_release(image);
}
