// Test helper: the desktop's notification service (org.freedesktop.Notifications), owned on the
// session bus so that the program's notifications arrive somewhere they can be checked. It
// advertises body markup, like the common desktops' servers; bodies are recorded as sent. Prints
// "ready" once the name is owned, then one JSON line per notification:
//   {"id":1,"app_name":"…","replaces_id":0,"app_icon":"…","summary":"…","body":"…","actions":["default",""]}
// A line "click ID" on standard input clicks that notification (its "default" action), as a
// user would; "invoke ID KEY" presses its button with the action key KEY. The helper also owns
// the file manager's name (org.freedesktop.FileManager1) and prints "show-items URI …" for each
// ShowItems call. With --show each notification is also drawn in a small window at the top right
// of the screen, for screenshots, and "shown ID" follows once it is on screen. Exits 1 when the
// name cannot be owned.

#include <gtk/gtk.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr const char* kInterface = R"(
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
</node>)";

constexpr const char* kFileManagerInterface = R"(
<node>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowItems"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
  </interface>
</node>)";

GDBusConnection* bus = nullptr;
guint32 last_id = 0;
bool show = false;
int shown = 0;

std::string json_string(const char* text) {
  std::string out = "\"";
  for (const unsigned char c : std::string(text)) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// "shown ID" once the window has been drawn and the frame handed to the X server.
void report_when_drawn(GtkWidget* window, guint32 id) {
  auto* pending = new guint32(id);
  g_signal_connect_data(window, "draw",
                        G_CALLBACK(+[](GtkWidget* widget, cairo_t*, guint32* notice) -> gboolean {
                          g_signal_handlers_disconnect_by_data(widget, notice);
                          g_idle_add_full(
                              G_PRIORITY_DEFAULT_IDLE,
                              [](gpointer data) -> gboolean {
                                std::printf("shown %u\n", *static_cast<guint32*>(data));
                                std::fflush(stdout);
                                return G_SOURCE_REMOVE;
                              },
                              notice, [](gpointer data) { delete static_cast<guint32*>(data); });
                          return FALSE;
                        }),
                        pending, nullptr, G_CONNECT_AFTER);
}

void draw(guint32 id, const char* summary, const char* body) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_POPUP);
  gtk_window_set_default_size(GTK_WINDOW(window), 360, -1);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
  gtk_container_set_border_width(GTK_CONTAINER(box), 14);
  GtkWidget* title = gtk_label_new(nullptr);
  gchar* markup = g_markup_printf_escaped("<b>%s</b>", summary);
  gtk_label_set_markup(GTK_LABEL(title), markup);
  g_free(markup);
  GtkWidget* text = gtk_label_new(nullptr);
  gtk_label_set_markup(GTK_LABEL(text), body);
  for (GtkWidget* label : {title, text}) {
    gtk_label_set_xalign(GTK_LABEL(label), 0);
    gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
    gtk_label_set_max_width_chars(GTK_LABEL(label), 48);
    gtk_box_pack_start(GTK_BOX(box), label, FALSE, FALSE, 0);
  }
  GtkWidget* frame = gtk_frame_new(nullptr);
  gtk_container_add(GTK_CONTAINER(frame), box);
  gtk_container_add(GTK_CONTAINER(window), frame);
  gtk_window_move(GTK_WINDOW(window), 1280 - 380, 20 + 110 * shown++);
  report_when_drawn(window, id);
  gtk_widget_show_all(window);
}

void on_call(GDBusConnection*, const char*, const char*, const char*, const char* method,
             GVariant* parameters, GDBusMethodInvocation* invocation, gpointer) {
  const std::string name = method;
  if (name == "GetCapabilities") {
    // As most servers do: bodies are read as markup, so a client that sends names unescaped
    // shows here as it would on a desktop.
    const char* caps[] = {"actions", "body", "body-markup", nullptr};
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
  } else if (name == "GetServerInformation") {
    g_dbus_method_invocation_return_value(invocation,
                                          g_variant_new("(ssss)", "test", "orbitfolio", "1", "1.2"));
  } else if (name == "CloseNotification") {
    g_dbus_method_invocation_return_value(invocation, nullptr);
  } else if (name == "Notify") {
    const char *app_name, *app_icon, *summary, *body;
    guint32 replaces;
    GVariantIter* actions;
    g_variant_get(parameters, "(&su&s&s&sas@a{sv}i)", &app_name, &replaces, &app_icon, &summary, &body,
                  &actions, nullptr, nullptr);
    const guint32 id = replaces != 0 ? replaces : ++last_id;
    std::string line = "{\"id\":" + std::to_string(id) + ",\"app_name\":" + json_string(app_name) +
                       ",\"replaces_id\":" + std::to_string(replaces) +
                       ",\"app_icon\":" + json_string(app_icon) + ",\"summary\":" + json_string(summary) +
                       ",\"body\":" + json_string(body) + ",\"actions\":[";
    const char* action;
    bool first = true;
    while (g_variant_iter_next(actions, "&s", &action)) {
      line += (first ? "" : ",") + json_string(action);
      first = false;
    }
    g_variant_iter_free(actions);
    std::printf("%s]}\n", line.c_str());
    std::fflush(stdout);
    if (show) draw(id, summary, body);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
  }
}

gboolean on_input(GIOChannel* channel, GIOCondition, gpointer) {
  gchar* line = nullptr;
  if (g_io_channel_read_line(channel, &line, nullptr, nullptr, nullptr) != G_IO_STATUS_NORMAL) {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }
  guint id = 0;
  char key[2048] = "default";
  const bool click = std::sscanf(line, "click %u", &id) == 1;
  // The key is the rest of the line: a button's key carries its target, a file's path, which
  // may hold blanks.
  int key_at = 0;
  if (!click && std::sscanf(line, "invoke %u %n", &id, &key_at) == 1 && key_at > 0) {
    g_strlcpy(key, line + key_at, sizeof key);
    key[std::strcspn(key, "\r\n")] = '\0';
  }
  if (click || (key_at > 0 && key[0] != '\0')) {
    g_dbus_connection_emit_signal(bus, nullptr, "/org/freedesktop/Notifications",
                                  "org.freedesktop.Notifications", "ActionInvoked",
                                  g_variant_new("(us)", id, key), nullptr);
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    std::printf(click ? "clicked %u\n" : "invoked %u\n", id);
    std::fflush(stdout);
  }
  g_free(line);
  return G_SOURCE_CONTINUE;
}

void on_file_manager_call(GDBusConnection*, const char*, const char*, const char*, const char*,
                          GVariant* parameters, GDBusMethodInvocation* invocation, gpointer) {
  GVariantIter* uris = nullptr;
  const char* startup = nullptr;
  g_variant_get(parameters, "(as&s)", &uris, &startup);
  std::string line = "show-items";
  const char* uri = nullptr;
  while (g_variant_iter_next(uris, "&s", &uri)) line += std::string(" ") + uri;
  g_variant_iter_free(uris);
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

void on_bus(GDBusConnection* connection, const char*, gpointer) {
  bus = connection;
  static const GDBusInterfaceVTable file_manager_vtable{on_file_manager_call, nullptr, nullptr, {}};
  GDBusNodeInfo* file_manager = g_dbus_node_info_new_for_xml(kFileManagerInterface, nullptr);
  g_dbus_connection_register_object(connection, "/org/freedesktop/FileManager1", file_manager->interfaces[0],
                                    &file_manager_vtable, nullptr, nullptr, nullptr);
  g_dbus_node_info_unref(file_manager);
  g_bus_own_name_on_connection(connection, "org.freedesktop.FileManager1", G_BUS_NAME_OWNER_FLAGS_NONE, nullptr,
                               nullptr, nullptr, nullptr);
  static const GDBusInterfaceVTable vtable{on_call, nullptr, nullptr, {}};
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kInterface, nullptr);
  g_dbus_connection_register_object(connection, "/org/freedesktop/Notifications", node->interfaces[0],
                                    &vtable, nullptr, nullptr, nullptr);
  g_dbus_node_info_unref(node);
}

void on_name_acquired(GDBusConnection*, const char*, gpointer) {
  std::printf("ready\n");
  std::fflush(stdout);
}

void on_name_lost(GDBusConnection*, const char* name, gpointer) {
  std::fprintf(stderr, "cannot own %s\n", name);
  gtk_main_quit();
}

}  // namespace

int main(int argc, char** argv) {
  show = argc > 1 && std::string(argv[1]) == "--show";
  if (show && !gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "no display to show notifications on\n");
    return 1;
  }
  GIOChannel* input = g_io_channel_unix_new(0);
  g_io_add_watch(input, GIOCondition(G_IO_IN | G_IO_HUP), on_input, nullptr);
  g_bus_own_name(G_BUS_TYPE_SESSION, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
                 on_bus, on_name_acquired, on_name_lost, nullptr, nullptr);
  gtk_main();
  return 1;
}
