// Test helper for an X server without a window manager (Xvfb): sends the close request a
// window manager would send, and takes screenshots.
//
//   x_window_tool close <window-id>         WM_DELETE_WINDOW, as the title bar's close button
//   x_window_tool screenshot <file.png>     the whole screen as PNG
//
// Exit status 0 on success, 1 with a message on stderr otherwise.

#include <X11/Xlib.h>
#include <gdk/gdk.h>
#include <gdk/gdkx.h>

#include <cstdio>
#include <cstdlib>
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

}  // namespace

int main(int argc, char** argv) {
  gdk_set_allowed_backends("x11");
  if (argc != 3 || !gdk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "usage: %s close <window-id> | screenshot <file.png> (needs an X display)\n",
                 argv[0]);
    return 1;
  }
  const std::string command = argv[1];
  if (command == "close") return close_window(static_cast<Window>(std::strtoul(argv[2], nullptr, 0)));
  if (command == "screenshot") return screenshot(argv[2]);
  std::fprintf(stderr, "unknown command %s\n", argv[1]);
  return 1;
}
