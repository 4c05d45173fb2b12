/*
 * Draws the icon as vector shapes with cairo and renders it to a pixbuf at the size asked for.
 * icon_pixbuf() sets up an image surface and lets draw_icon() paint on it; shapes painted later
 * cover earlier ones, so the order of the steps matters.
 */
#include "shell/icon.hpp"

#include <gdk/gdk.h>

#include <cmath>

namespace pexa::desk::shell {

namespace {

// Leaves a closed path for the caller to fill. Cairo joins the four corner arcs with straight
// edges; y grows downwards, so -M_PI / 2 points up and the path runs clockwise from the top right
// corner.
void rounded_rect(cairo_t* cr, double x, double y, double w, double h, double r) {
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
  cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
  cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

void rgb(cairo_t* cr, unsigned hex) {
  cairo_set_source_rgb(cr, ((hex >> 16) & 0xff) / 255.0, ((hex >> 8) & 0xff) / 255.0, (hex & 0xff) / 255.0);
}

}  // namespace

void draw_icon(cairo_t* cr, double size) {
  cairo_save(cr);
  cairo_scale(cr, size / 100.0, size / 100.0);  // drawn on a 100 × 100 grid

  // The tile: the evening colours of the header picture.
  cairo_pattern_t* sky = cairo_pattern_create_linear(0, 0, 0, 100);
  cairo_pattern_add_color_stop_rgb(sky, 0, 0x2a / 255.0, 0x30 / 255.0, 0x42 / 255.0);
  cairo_pattern_add_color_stop_rgb(sky, 1, 0x6e / 255.0, 0x5a / 255.0, 0x55 / 255.0);
  rounded_rect(cr, 2, 2, 96, 96, 20);
  cairo_set_source(cr, sky);
  cairo_fill(cr);
  cairo_pattern_destroy(sky);

  // Antenna.
  rgb(cr, 0x9aa0a8);
  cairo_rectangle(cr, 48.5, 14, 3, 12);
  cairo_fill(cr);
  rgb(cr, 0xf08a4b);
  cairo_arc(cr, 50, 13, 5, 0, 2 * M_PI);
  cairo_fill(cr);

  // Ears, head and visor.
  rgb(cr, 0x1f74c0);
  // The ears reach 3 units under the head (11 + 9 = 20, the head starts at 17), so they are
  // painted first.
  rounded_rect(cr, 11, 42, 9, 24, 3.5);
  cairo_fill(cr);
  rounded_rect(cr, 80, 42, 9, 24, 3.5);
  cairo_fill(cr);
  rgb(cr, 0xe9ecef);
  rounded_rect(cr, 17, 26, 66, 56, 16);
  cairo_fill(cr);
  rgb(cr, 0x161a22);
  rounded_rect(cr, 24, 34, 52, 40, 11);
  cairo_fill(cr);

  // Eyes and smile.
  rgb(cr, 0x8fe3ff);
  cairo_arc(cr, 38, 50, 6.5, 0, 2 * M_PI);
  cairo_fill(cr);
  cairo_arc(cr, 62, 50, 6.5, 0, 2 * M_PI);
  cairo_fill(cr);
  cairo_set_line_width(cr, 3.5);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  // From 36° to 144° with y downwards is the lower part of the circle, hence a smile.
  cairo_arc(cr, 50, 56, 11, M_PI * 0.2, M_PI * 0.8);
  cairo_stroke(cr);

  cairo_restore(cr);
}

GdkPixbuf* icon_pixbuf(int size) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(surface);
    return nullptr;
  }
  cairo_t* cr = cairo_create(surface);
  draw_icon(cr, size);
  cairo_destroy(cr);
  // Copies the pixels, so the surface can go afterwards.
  GdkPixbuf* pixbuf = gdk_pixbuf_get_from_surface(surface, 0, 0, size, size);
  cairo_surface_destroy(surface);
  return pixbuf;
}

}  // namespace pexa::desk::shell
