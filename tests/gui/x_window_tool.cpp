// Test helper for an X server without a window manager (Xvfb): sends the close request a
// window manager would send, and takes screenshots.
//
//   x_window_tool close <window-id>         WM_DELETE_WINDOW, as the title bar's close button
//   x_window_tool screenshot <file.png>     the whole screen as PNG
//   x_window_tool first-frame <title> <file.png>
//       waits (up to 60 s) for the next window of that title to be mapped, then for its first
//       drawn frame (an undrawn window is black here: no background), saves that frame and
//       prints "ready" once it listens, then "frame <share of its most common colour>"
//
// Exit status 0 on success, 1 with a message on stderr otherwise.

#include <X11/Xlib.h>
#include <gdk/gdk.h>
#include <gdk/gdkx.h>

#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

namespace {

int close_window(Window window) {
  Display* display = gdk_x11_get_default_xdisplay();
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  if (XSendEvent(display, window, False, NoEventMask, &event) == 0) {
    std::fprintf(stderr, "cannot send WM_DELETE_WINDOW to 0x%lx\n", window);
    return 1;
  }
  XSync(display, False);
  return 0;
}

int screenshot(const char* path) {
  GdkWindow* root = gdk_get_default_root_window();
  GdkPixbuf* pixels =
      gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
  if (pixels == nullptr) {
    std::fprintf(stderr, "cannot read the screen\n");
    return 1;
  }
  GError* error = nullptr;
  const bool saved = gdk_pixbuf_save(pixels, path, "png", &error, nullptr);
  g_object_unref(pixels);
  if (!saved) {
    std::fprintf(stderr, "%s: %s\n", path, error->message);
    g_error_free(error);
    return 1;
  }
  return 0;
}

double now_seconds() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

bool titled(Display* display, Window window, const std::string& title) {
  char* name = nullptr;
  if (XFetchName(display, window, &name) == 0 || name == nullptr) return false;
  const bool same = title == name;
  XFree(name);
  return same;
}

// The window's pixels when any of them is drawn, else nothing.
GdkPixbuf* drawn_frame(Window window) {
  GdkWindow* foreign = gdk_x11_window_foreign_new_for_display(gdk_display_get_default(), window);
  if (foreign == nullptr) return nullptr;
  GdkPixbuf* pixels = gdk_pixbuf_get_from_window(foreign, 0, 0, gdk_window_get_width(foreign),
                                                 gdk_window_get_height(foreign));
  g_object_unref(foreign);
  if (pixels == nullptr) return nullptr;
  const int rows = gdk_pixbuf_get_height(pixels);
  const int stride = gdk_pixbuf_get_rowstride(pixels);
  const int row_bytes = gdk_pixbuf_get_width(pixels) * gdk_pixbuf_get_n_channels(pixels);
  const guchar* data = gdk_pixbuf_read_pixels(pixels);
  for (int y = 0; y < rows; ++y) {
    for (int x = 0; x < row_bytes; ++x) {
      if (data[y * stride + x] != 0 && (x % gdk_pixbuf_get_n_channels(pixels)) != 3) return pixels;
    }
  }
  g_object_unref(pixels);
  return nullptr;
}

double most_common_colour_share(GdkPixbuf* pixels) {
  std::map<unsigned, long> counts;
  const int channels = gdk_pixbuf_get_n_channels(pixels);
  const guchar* data = gdk_pixbuf_read_pixels(pixels);
  long most = 0;
  for (int y = 0; y < gdk_pixbuf_get_height(pixels); ++y) {
    const guchar* p = data + y * gdk_pixbuf_get_rowstride(pixels);
    for (int x = 0; x < gdk_pixbuf_get_width(pixels); ++x, p += channels) {
      const long count = ++counts[(p[0] << 16) | (p[1] << 8) | p[2]];
      if (count > most) most = count;
    }
  }
  return static_cast<double>(most) / (gdk_pixbuf_get_width(pixels) * gdk_pixbuf_get_height(pixels));
}

int first_frame(const std::string& title, const char* path) {
  Display* display = gdk_x11_get_default_xdisplay();
  XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
  XSync(display, False);
  std::printf("ready\n");
  std::fflush(stdout);
  const double deadline = now_seconds() + 60;
  Window mapped = 0;
  while (mapped == 0 && now_seconds() < deadline) {
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type == MapNotify && titled(display, event.xmap.window, title)) mapped = event.xmap.window;
    }
    if (mapped == 0) g_usleep(2000);
  }
  GdkPixbuf* frame = nullptr;
  while (mapped != 0 && frame == nullptr && now_seconds() < deadline) {
    frame = drawn_frame(mapped);
    if (frame == nullptr) g_usleep(2000);
  }
  if (frame == nullptr) {
    std::fprintf(stderr, "no window \"%s\" was mapped and drawn\n", title.c_str());
    return 1;
  }
  std::printf("frame %.4f\n", most_common_colour_share(frame));
  const bool saved = gdk_pixbuf_save(frame, path, "png", nullptr, nullptr);
  g_object_unref(frame);
  return saved ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  gdk_set_allowed_backends("x11");
  const bool connected = gdk_init_check(nullptr, nullptr);
  if (argc < 3 || !connected) {
    std::fprintf(stderr,
                 "usage: %s close <window-id> | screenshot <file.png> | first-frame <title> <file.png>"
                 " (needs an X display)\n",
                 argv[0]);
    return 1;
  }
  const std::string command = argv[1];
  if (command == "first-frame" && argc == 4) return first_frame(argv[2], argv[3]);
  if (command == "close") return close_window(static_cast<Window>(std::strtoul(argv[2], nullptr, 0)));
  if (command == "screenshot") return screenshot(argv[2]);
  std::fprintf(stderr, "unknown command %s\n", argv[1]);
  return 1;
}
