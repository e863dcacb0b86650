#include "tools/appicon/ico_file.h"

#include <png.h>

#include <cstdint>
#include <cstring>

namespace orv::tools {
namespace {

void put16(std::string& out, unsigned v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}
unsigned get16(std::string_view in, std::size_t at) {
  return static_cast<unsigned char>(in[at]) | (static_cast<unsigned char>(in[at + 1]) << 8);
}
std::uint32_t get32(std::string_view in, std::size_t at) { return get16(in, at) | (get16(in, at + 2) << 16); }

Result<std::string> encodePng(const shell::IconPixels& image) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  png.width = static_cast<png_uint_32>(image.size);
  png.height = static_cast<png_uint_32>(image.size);
  png.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  if (!png_image_write_to_memory(&png, nullptr, &size, 0, image.rgba.data(), 0, nullptr)) {
    return Error::New(std::string("png: ") + png.message);
  }
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&png, out.data(), &size, 0, image.rgba.data(), 0, nullptr)) {
    return Error::New(std::string("png: ") + png.message);
  }
  out.resize(size);
  return out;
}

Result<shell::IconPixels> decodePng(std::string_view data) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&png, data.data(), data.size())) {
    return Error::New(std::string("png: ") + png.message);
  }
  png.format = PNG_FORMAT_RGBA;
  shell::IconPixels image;
  image.size = static_cast<int>(png.width);
  image.rgba.resize(PNG_IMAGE_SIZE(png));
  if (png.width != png.height || !png_image_finish_read(&png, nullptr, image.rgba.data(), 0, nullptr)) {
    png_image_free(&png);
    return Error::New("png: not a square RGBA image");
  }
  return image;
}

}  // namespace

Result<std::string> EncodeIco(const std::vector<shell::IconPixels>& images) {
  std::vector<std::string> pngs;
  for (const auto& image : images) {
    auto png = encodePng(image);
    if (!png) return png.error();
    pngs.push_back(std::move(*png));
  }
  std::string out;
  put16(out, 0);  // reserved
  put16(out, 1);  // an icon
  put16(out, static_cast<unsigned>(images.size()));
  std::uint32_t offset = static_cast<std::uint32_t>(6 + 16 * images.size());
  for (std::size_t i = 0; i < images.size(); ++i) {
    const int size = images[i].size;
    out.push_back(static_cast<char>(size >= 256 ? 0 : size));  // 0 stands for 256
    out.push_back(static_cast<char>(size >= 256 ? 0 : size));
    out.push_back(0);  // no palette
    out.push_back(0);  // reserved
    put16(out, 1);     // planes
    put16(out, 32);    // bits per pixel
    put32(out, static_cast<std::uint32_t>(pngs[i].size()));
    put32(out, offset);
    offset += static_cast<std::uint32_t>(pngs[i].size());
  }
  for (const auto& png : pngs) out += png;
  return out;
}

Result<std::vector<shell::IconPixels>> DecodeIco(std::string_view file) {
  if (file.size() < 6 || get16(file, 0) != 0 || get16(file, 2) != 1) return Error::New("ico: bad header");
  const unsigned count = get16(file, 4);
  if (file.size() < 6 + 16 * static_cast<std::size_t>(count)) return Error::New("ico: cut directory");
  std::vector<shell::IconPixels> images;
  for (unsigned i = 0; i < count; ++i) {
    const std::size_t entry = 6 + 16 * static_cast<std::size_t>(i);
    const std::uint32_t length = get32(file, entry + 8), offset = get32(file, entry + 12);
    if (offset > file.size() || length > file.size() - offset) return Error::New("ico: entry out of the file");
    auto image = decodePng(file.substr(offset, length));
    if (!image) return image.error();
    images.push_back(std::move(*image));
  }
  return images;
}

}  // namespace orv::tools
