// The application's icon, drawn rather than shipped as files: the robot of the launcher's header
// picture on a dark tile.
#pragma once

#include <cairo.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

namespace pexa::desk::shell {

// Draws the icon into the square (0, 0)-(size, size) of `cr`.
void draw_icon(cairo_t* cr, double size);

// The icon at `size` × `size` pixels (the caller owns the reference), or nullptr.
GdkPixbuf* icon_pixbuf(int size);

}  // namespace pexa::desk::shell
