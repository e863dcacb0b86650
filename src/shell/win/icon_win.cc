#include "shell/win/icon_win.h"

#include <cstdint>
#include <vector>

namespace orv::shell {

HICON IconFromPixels(const IconPixels& pixels) {
  BITMAPV5HEADER header{};
  header.bV5Size = sizeof(header);
  header.bV5Width = pixels.size;
  header.bV5Height = -pixels.size;  // rows from the top, as ours are
  header.bV5Planes = 1;
  header.bV5BitCount = 32;
  header.bV5Compression = BI_BITFIELDS;
  header.bV5RedMask = 0x00FF0000;
  header.bV5GreenMask = 0x0000FF00;
  header.bV5BlueMask = 0x000000FF;
  header.bV5AlphaMask = 0xFF000000;
  void* bits = nullptr;
  HDC screen = ::GetDC(nullptr);
  HBITMAP colour = ::CreateDIBSection(screen, reinterpret_cast<BITMAPINFO*>(&header), DIB_RGB_COLORS, &bits, nullptr, 0);
  ::ReleaseDC(nullptr, screen);
  if (colour == nullptr) return nullptr;
  // RGBA to the BGRA of a 32-bit DIB; an icon's colours are not premultiplied.
  auto* out = static_cast<std::uint8_t*>(bits);
  for (std::size_t i = 0; i < pixels.rgba.size(); i += 4) {
    out[i] = pixels.rgba[i + 2];
    out[i + 1] = pixels.rgba[i + 1];
    out[i + 2] = pixels.rgba[i];
    out[i + 3] = pixels.rgba[i + 3];
  }
  // The mask must exist; with alpha in the colour bitmap it is not used. Rows of
  // a monochrome bitmap are padded to 16 bits.
  std::vector<std::uint8_t> clear(static_cast<std::size_t>((pixels.size + 15) / 16 * 2) * pixels.size, 0);
  HBITMAP mask = ::CreateBitmap(pixels.size, pixels.size, 1, 1, clear.data());
  ICONINFO info{};
  info.fIcon = TRUE;
  info.hbmMask = mask;
  info.hbmColor = colour;
  HICON icon = mask != nullptr ? ::CreateIconIndirect(&info) : nullptr;
  ::DeleteObject(colour);
  if (mask != nullptr) ::DeleteObject(mask);
  return icon;
}

}  // namespace orv::shell
