/* x_probe.c: what the window test asks of the X server: "close WINDOW"
 * sends the window manager's close request (WM_DELETE_WINDOW), as a user
 * closing the window does; "shot WINDOW FILE" writes the window's pixels as
 * an RGB PNG. */
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <png.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int close_window(Display* d, Window w) {
  XEvent e;
  memset(&e, 0, sizeof e);
  e.xclient.type = ClientMessage;
  e.xclient.window = w;
  e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = (long)XInternAtom(d, "WM_DELETE_WINDOW", False);
  e.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, w, False, NoEventMask, &e);
  XFlush(d);
  return 0;
}

static int shot(Display* d, Window w, const char* path) {
  XWindowAttributes a;
  if (!XGetWindowAttributes(d, w, &a)) return 1;
  XImage* img = XGetImage(d, w, 0, 0, (unsigned)a.width, (unsigned)a.height, AllPlanes, ZPixmap);
  if (!img) return 1;
  FILE* f = fopen(path, "wb");
  if (!f) return 1;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, NULL, NULL, NULL);
  png_infop info = png_create_info_struct(png);
  png_init_io(png, f);
  png_set_IHDR(png, info, (png_uint_32)a.width, (png_uint_32)a.height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_filter(png, 0, PNG_FILTER_NONE);  /* rows stay plain bytes for the checker */
  png_write_info(png, info);
  unsigned char* row = malloc((size_t)a.width * 3);
  for (int y = 0; y < a.height; ++y) {
    for (int x = 0; x < a.width; ++x) {
      unsigned long p = XGetPixel(img, x, y);
      row[x * 3] = (unsigned char)((p & img->red_mask) >> 16);
      row[x * 3 + 1] = (unsigned char)((p & img->green_mask) >> 8);
      row[x * 3 + 2] = (unsigned char)(p & img->blue_mask);
    }
    png_write_row(png, row);
  }
  png_write_end(png, NULL);
  png_destroy_write_struct(&png, &info);
  free(row);
  fclose(f);
  XDestroyImage(img);
  return 0;
}

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  Display* d = XOpenDisplay(NULL);
  if (!d) return 1;
  Window w = (Window)strtoul(argv[2], NULL, 0);
  int rc = 2;
  if (strcmp(argv[1], "close") == 0) rc = close_window(d, w);
  if (strcmp(argv[1], "shot") == 0 && argc > 3) rc = shot(d, w, argv[3]);
  XCloseDisplay(d);
  return rc;
}
