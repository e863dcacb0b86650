/*
 * Draws the mark with cairo from proportions of a square's side, so one routine serves both the
 * small tray images and the larger application icon. WriteTrayIcons saves the mark in two colours
 * as PNG files, while NewAppIcon paints it on a rounded square and returns it in memory.
 */
#include "shell/gtk/tray_icons.h"

#include <cairo.h>
#include <gdk/gdk.h>

#include <cmath>

#include "shell/core/icon_mark.h"

namespace orv::shell {
namespace {

// The mark inside a square of side `size` starting at (0, 0).
void drawMark(cairo_t* cr, double size, mark::Colour colour) {
  const double c = size / 2;
  cairo_set_source_rgba(cr, colour.r, colour.g, colour.b, 1);
  cairo_set_line_width(cr, size * mark::kRingWidth);
  cairo_arc(cr, c, c, size * mark::kRingRadius, 0, 2 * M_PI);
  cairo_stroke(cr);
  cairo_set_line_width(cr, size * mark::kChevronWidth);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
  // Cairo's y axis points down, so this is the upper end. Drawing both arms as one path gives the
  // tip its round join.
  cairo_move_to(cr, c + size * mark::kChevronBackX, c - size * mark::kChevronHalfHeight);
  cairo_line_to(cr, c + size * mark::kChevronTipX, c);
  cairo_line_to(cr, c + size * mark::kChevronBackX, c + size * mark::kChevronHalfHeight);
  cairo_stroke(cr);
}

Error writeIcon(const std::string& path, mark::Colour colour) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kTrayIconSize, kTrayIconSize);
  cairo_t* cr = cairo_create(s);
  drawMark(cr, kTrayIconSize, colour);
  cairo_destroy(cr);
  // A surface that could not be created keeps its error and ignores drawing, so this one status
  // covers that failure too.
  cairo_status_t st = cairo_surface_write_to_png(s, path.c_str());
  cairo_surface_destroy(s);
  if (st != CAIRO_STATUS_SUCCESS) return Error::New("write " + path + ": " + cairo_status_to_string(st));
  return {};
}

}  // namespace

Result<TrayIconFiles> WriteTrayIcons(const std::string& dir) {
  TrayIconFiles files{dir + "/orvanta-tray-idle.png", dir + "/orvanta-tray-connected.png"};
  if (Error e = writeIcon(files.idle, mark::kGrey)) return e;
  if (Error e = writeIcon(files.connected, mark::kAmber)) return e;
  return files;
}

GdkPixbuf* NewAppIcon() {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kAppIconSize, kAppIconSize);
  cairo_t* cr = cairo_create(s);
  const double r = kAppIconSize * mark::kAppCornerRadius, n = kAppIconSize;
  // The four arcs run clockwise from the top right corner; cairo adds the straight edges between
  // them.
  cairo_new_sub_path(cr);
  cairo_arc(cr, n - r, r, r, -M_PI / 2, 0);
  cairo_arc(cr, n - r, n - r, r, 0, M_PI / 2);
  cairo_arc(cr, r, n - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, r, r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
  cairo_set_source_rgba(cr, mark::kPageBlue.r, mark::kPageBlue.g, mark::kPageBlue.b, 1);
  cairo_fill(cr);
  // The inset counts on both sides: 0.25, for example, would leave a mark of 128 pixels starting
  // at 64.
  cairo_translate(cr, n * mark::kAppMarkInset, n * mark::kAppMarkInset);
  drawMark(cr, n * (1 - 2 * mark::kAppMarkInset), mark::kAmber);
  cairo_destroy(cr);
  // Copies the pixels, so the surface can go; the result is null on failure.
  GdkPixbuf* pixbuf = gdk_pixbuf_get_from_surface(s, 0, 0, kAppIconSize, kAppIconSize);
  cairo_surface_destroy(s);
  return pixbuf;
}

}  // namespace orv::shell
