// Build-time drawing of the program's two icons from the brand mark's
// geometry (512-unit drawing space), so no binary image lives in the tree.
//
//   make_icons WINDOW.png TRAY.png
//     WINDOW: 32x32, the mark in white to mint on the blue brand tile with
//             rounded corners (the default icon of every window).
//     TRAY:   32x32, the mark in plain white on transparency (the tray shows
//             it on a dark or coloured panel).
#include <cairo.h>

#include <cmath>
#include <cstdio>

namespace {

void rounded_rect(cairo_t* cr, double x0, double y0, double x1, double y1, double r) {
  cairo_new_sub_path(cr);
  cairo_arc(cr, x1 - r, y0 + r, r, -M_PI / 2, 0);
  cairo_arc(cr, x1 - r, y1 - r, r, 0, M_PI / 2);
  cairo_arc(cr, x0 + r, y1 - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, x0 + r, y0 + r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

// Two blocks (lower left, upper right) joined by an S-shaped band, each block
// with a window cut out: a tall one below, a wide one above.
void draw_mark(cairo_t* cr, cairo_pattern_t* fill) {
  cairo_push_group(cr);
  cairo_set_source(cr, fill);
  rounded_rect(cr, 88, 280, 232, 424, 40);
  rounded_rect(cr, 280, 88, 424, 232, 40);
  cairo_fill(cr);
  cairo_set_line_width(cr, 60);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_BUTT);
  cairo_move_to(cr, 190, 300);
  cairo_curve_to(cr, 190, 190, 322, 322, 322, 190);
  cairo_stroke(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
  rounded_rect(cr, 134, 314, 186, 396, 12);
  rounded_rect(cr, 312, 134, 394, 186, 12);
  cairo_fill(cr);
  cairo_pop_group_to_source(cr);
  cairo_paint(cr);
}

bool write(cairo_surface_t* s, const char* path) {
  return cairo_surface_write_to_png(s, path) == CAIRO_STATUS_SUCCESS;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: make_icons WINDOW.png TRAY.png\n");
    return 1;
  }
  // Window icon: brand tile (135-degree gradient #4F6BFF -> #2436C9).
  cairo_surface_t* win = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 32, 32);
  cairo_t* cr = cairo_create(win);
  cairo_pattern_t* tile = cairo_pattern_create_linear(0, 0, 32, 32);
  cairo_pattern_add_color_stop_rgb(tile, 0, 0x4F / 255.0, 0x6B / 255.0, 1.0);
  cairo_pattern_add_color_stop_rgb(tile, 1, 0x24 / 255.0, 0x36 / 255.0, 0xC9 / 255.0);
  cairo_set_source(cr, tile);
  rounded_rect(cr, 0, 0, 32, 32, 7);
  cairo_fill(cr);
  // The mark spans 88..424 of its drawing; it fills 6..26 of the tile.
  const double ws = 20.0 / 336;
  cairo_translate(cr, 6 - 88 * ws, 6 - 88 * ws);
  cairo_scale(cr, ws, ws);
  // Stream gradient: white up to 30%, mint #5EF2C8 from 85%, lower left to upper right.
  cairo_pattern_t* stream = cairo_pattern_create_linear(120, 392, 392, 120);
  cairo_pattern_add_color_stop_rgb(stream, 0.30, 1, 1, 1);
  cairo_pattern_add_color_stop_rgb(stream, 0.85, 0x5E / 255.0, 0xF2 / 255.0, 0xC8 / 255.0);
  draw_mark(cr, stream);
  cairo_destroy(cr);
  bool ok = write(win, argv[1]);

  cairo_surface_t* tray = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 32, 32);
  cr = cairo_create(tray);
  const double ts = 28.0 / 336;
  cairo_translate(cr, 2 - 88 * ts, 2 - 88 * ts);
  cairo_scale(cr, ts, ts);
  cairo_pattern_t* white = cairo_pattern_create_rgb(1, 1, 1);
  draw_mark(cr, white);
  cairo_destroy(cr);
  ok = write(tray, argv[2]) && ok;

  cairo_pattern_destroy(tile);
  cairo_pattern_destroy(stream);
  cairo_pattern_destroy(white);
  cairo_surface_destroy(win);
  cairo_surface_destroy(tray);
  return ok ? 0 : 1;
}
