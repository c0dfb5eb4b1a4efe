#pragma once

// Image and video files made at test time, for the tests and the benchmark.

#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

// clang-format off
#include <jpeglib.h>
// clang-format on
#include <png.h>

#include "internal/base/process.h"
#include "internal/thumbnails/image.h"
#include "testing/temp_dir.h"

namespace korvalin::thumbnails::fixtures {

// A fresh directory under the system's temporary directory, removed at the
// end (at the latest when the process exits). Not under the test framework's
// directory: the benchmark and the fuzz driver use it too.
class TempDir : public korvalin::fixtures::ScopedTempDir {
 public:
  TempDir() : ScopedTempDir("thumbs", std::filesystem::temp_directory_path().string()) {}
};

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void WriteAll(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Runs a program; returns its combined output, with "FAILED: " in front when
// it did not exit 0.
inline std::string RunTool(std::vector<std::string> argv) {
  base::ProcessOptions options;
  options.argv = std::move(argv);
  auto result = base::RunProcess(options);
  if (!result) return "FAILED: " + result.error().Message();
  if (!result->Ok()) return "FAILED: " + result->error->Message() + ": " + result->err;
  return result->out + result->err;
}

// An opaque image whose top-left quarter is red and the rest blue, so a test
// can tell where the source's top-left corner went.
inline Image CornerImage(int width, int height) {
  Image image = Image::Uninitialized(width, height);
  for (int y = 0; y < height; ++y) {
    uint8_t* row = image.Row(y);
    for (int x = 0; x < width; ++x) {
      const bool corner = x < width / 2 && y < height / 2;
      row[x * 4 + 0] = corner ? 230 : 20;
      row[x * 4 + 1] = 20;
      row[x * 4 + 2] = corner ? 20 : 230;
      row[x * 4 + 3] = 255;
    }
  }
  return image;
}

// A smooth opaque pattern, closer to a photo than flat colour.
inline Image PhotoLikeImage(int width, int height) {
  Image image = Image::Uninitialized(width, height);
  for (int y = 0; y < height; ++y) {
    uint8_t* row = image.Row(y);
    for (int x = 0; x < width; ++x) {
      row[x * 4 + 0] = static_cast<uint8_t>(x * 255 / width);
      row[x * 4 + 1] = static_cast<uint8_t>(y * 255 / height);
      row[x * 4 + 2] = static_cast<uint8_t>(((x / 7) ^ (y / 5)) * 13);
      row[x * 4 + 3] = 255;
    }
  }
  return image;
}

// A minimal EXIF APP1 payload ("Exif\0\0" + big-endian TIFF) holding only
// the orientation.
inline std::string ExifOrientation(uint16_t orientation) {
  std::string tiff("MM\0\x2A\0\0\0\x08", 8);
  tiff += std::string("\0\x01", 2);                    // one entry
  tiff += std::string("\x01\x12\0\x03\0\0\0\x01", 8);  // Orientation, SHORT, 1
  tiff += static_cast<char>(orientation >> 8);
  tiff += static_cast<char>(orientation & 0xFF);
  tiff += std::string("\0\0", 2);      // value padding
  tiff += std::string("\0\0\0\0", 4);  // no next IFD
  return std::string("Exif\0\0", 6) + tiff;
}

// Writes `image` as a JPEG, with an EXIF orientation when it is above 0.
inline void WriteJPEG(const std::string& path, const Image& image, int orientation = 0,
                      int quality = 90) {
  jpeg_compress_struct cinfo;
  jpeg_error_mgr err;
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_compress(&cinfo);
  FILE* f = std::fopen(path.c_str(), "wb");
  jpeg_stdio_dest(&cinfo, f);
  cinfo.image_width = image.width;
  cinfo.image_height = image.height;
  cinfo.input_components = 4;
  cinfo.in_color_space = JCS_EXT_RGBX;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  if (orientation > 0) {
    const std::string exif = ExifOrientation(static_cast<uint16_t>(orientation));
    jpeg_write_marker(&cinfo, JPEG_APP0 + 1, reinterpret_cast<const JOCTET*>(exif.data()),
                      static_cast<unsigned>(exif.size()));
  }
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<uint8_t*>(image.Row(static_cast<int>(cinfo.next_scanline)));
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  std::fclose(f);
}

// Writes straight-alpha RGBA pixels as a PNG.
inline void WritePNG(const std::string& path, int width, int height,
                     const std::vector<uint8_t>& rgba) {
  FILE* f = std::fopen(path.c_str(), "wb");
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_init_io(png, f);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < height; ++y) {
    png_write_row(png, rgba.data() + static_cast<size_t>(y) * width * 4);
  }
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  std::fclose(f);
}

inline void WritePNG(const std::string& path, const Image& image) {
  std::vector<uint8_t> rgba(image.rgba.get(), image.rgba.get() + image.ByteSize());
  WritePNG(path, image.width, image.height, rgba);
}

// A JPEG file decoded to RGB, for checking what the encoder wrote.
struct Rgb {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pixels;

  const uint8_t* At(int x, int y) const {
    return pixels.data() + (static_cast<size_t>(y) * width + x) * 3;
  }
};

inline Rgb DecodeJPEGFile(const std::string& path) {
  Rgb out;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return out;
  jpeg_decompress_struct cinfo;
  jpeg_error_mgr err;
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_decompress(&cinfo);
  jpeg_stdio_src(&cinfo, f);
  jpeg_read_header(&cinfo, TRUE);
  cinfo.out_color_space = JCS_RGB;
  jpeg_start_decompress(&cinfo);
  out.width = static_cast<int>(cinfo.output_width);
  out.height = static_cast<int>(cinfo.output_height);
  out.pixels.resize(static_cast<size_t>(out.width) * out.height * 3);
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = out.pixels.data() + static_cast<size_t>(cinfo.output_scanline) * out.width * 3;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  std::fclose(f);
  return out;
}

// The SHA-256 of a file, from the system's sha256sum.
inline std::string SHA256Of(const std::string& path) {
  return RunTool({"sha256sum", path}).substr(0, 64);
}

}  // namespace korvalin::thumbnails::fixtures
