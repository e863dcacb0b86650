#include "app/localapi/qr.h"

#include <png.h>
#include <qrencode.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

namespace orv::app {

namespace {

struct QrFree {
  void operator()(QRcode* code) const { QRcode_free(code); }
};

Error encoderError(int err) {
  switch (err) {
    case ERANGE: return Error::New("content too long to encode");
    case EINVAL: return Error::New("no data to encode");
    default: return ErrnoError(err, "qr encoding failed");
  }
}

void appendToString(png_structp png, png_bytep data, png_size_t length) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<char*>(data), length);
}

void noFlush(png_structp) {}

// Writes a 1-bit greyscale image; `rows` holds height packed rows. Kept free of
// objects with destructors because libpng reports errors by longjmp.
bool writePng(std::string* out, unsigned width, std::vector<png_bytep>& rows) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, out, appendToString, noFlush);
  png_set_IHDR(png, info, width, width, 1, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

Result<std::string> QrCodePng(std::string_view text) {
  std::string input(text);
  errno = 0;
  // The string form picks compact modes for digit and letter runs; it stops at a
  // NUL byte, so text holding one goes through the byte form.
  std::unique_ptr<QRcode, QrFree> code(
      input.find('\0') == std::string::npos
          ? QRcode_encodeString(input.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1)
          : QRcode_encodeData(static_cast<int>(input.size()),
                              reinterpret_cast<const unsigned char*>(input.data()), 0,
                              QR_ECLEVEL_M));
  if (!code) return encoderError(errno != 0 ? errno : EINVAL);

  const unsigned modules = static_cast<unsigned>(code->width);
  const unsigned width = (modules + 2 * kQrQuietModules) * kQrPixelsPerModule;
  const unsigned row_bytes = (width + 7) / 8;
  // Rows start white (bit set); dark modules clear their pixels' bits.
  std::vector<unsigned char> pixels(static_cast<size_t>(row_bytes) * width, 0xFF);
  for (unsigned y = 0; y < modules; ++y) {
    for (unsigned x = 0; x < modules; ++x) {
      if ((code->data[y * modules + x] & 1) == 0) continue;
      for (int dy = 0; dy < kQrPixelsPerModule; ++dy) {
        unsigned py = (y + kQrQuietModules) * kQrPixelsPerModule + dy;
        unsigned char* row = &pixels[static_cast<size_t>(py) * row_bytes];
        for (int dx = 0; dx < kQrPixelsPerModule; ++dx) {
          unsigned px = (x + kQrQuietModules) * kQrPixelsPerModule + dx;
          row[px / 8] &= static_cast<unsigned char>(~(0x80u >> (px % 8)));
        }
      }
    }
  }
  std::vector<png_bytep> rows(width);
  for (unsigned y = 0; y < width; ++y) rows[y] = &pixels[static_cast<size_t>(y) * row_bytes];
  std::string png;
  if (!writePng(&png, width, rows)) return Error::New("png encoding failed");
  return png;
}

}  // namespace orv::app
