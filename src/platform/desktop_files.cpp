#include "platform/desktop_files.hpp"

#include <gdk/gdk.h>
#include <gio/gio.h>

#include <memory>
#include <utility>

namespace orbitfolio::platform {
namespace {

struct Pending {
  LaunchDone done;
  std::string path;
};

std::string uri_of(const std::string& local_path) {
  gchar* uri = g_filename_to_uri(local_path.c_str(), nullptr, nullptr);
  if (uri == nullptr) return {};
  std::string text = uri;
  g_free(uri);
  return text;
}

void on_launched(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri_finish(result, &error)) {
    if (pending->done) pending->done("");
    return;
  }
  std::string message = "Kann nicht geöffnet werden: ";
  message += error != nullptr ? error->message : "unbekannter Fehler";
  g_clear_error(&error);
  if (pending->done) pending->done(message);
}

void launch_uri(const std::string& uri, Pending* pending) {
  // The display's launch context hands the application our display and startup notification.
  GdkAppLaunchContext* context = gdk_display_get_app_launch_context(gdk_display_get_default());
  g_app_info_launch_default_for_uri_async(uri.c_str(), G_APP_LAUNCH_CONTEXT(context), nullptr, on_launched,
                                          pending);
  g_object_unref(context);
}

void on_shown(GObject* bus, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
  if (reply != nullptr) {
    g_variant_unref(reply);
    if (pending->done) pending->done("");
    return;
  }
  g_clear_error(&error);
  // No file manager answers on the bus: the folder itself, with the default handler.
  gchar* folder = g_path_get_dirname(pending->path.c_str());
  const std::string uri = uri_of(folder);
  g_free(folder);
  launch_uri(uri, pending.release());
}

}  // namespace

void open_with_default_application(const std::string& local_path, LaunchDone done) {
  const std::string uri = uri_of(local_path);
  if (uri.empty()) {
    if (done) done("Kann nicht geöffnet werden: kein gültiger Pfad");
    return;
  }
  launch_uri(uri, new Pending{std::move(done), local_path});
}

void show_in_file_manager(const std::string& local_path, LaunchDone done) {
  const std::string uri = uri_of(local_path);
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (uri.empty() || bus == nullptr) {
    if (bus != nullptr) g_object_unref(bus);
    if (done) done("Kann nicht im Ordner gezeigt werden: kein gültiger Pfad oder kein Sitzungsbus");
    return;
  }
  const gchar* uris[] = {uri.c_str(), nullptr};
  g_dbus_connection_call(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                         "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""),
                         nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, on_shown,
                         new Pending{std::move(done), local_path});
  g_object_unref(bus);
}

}  // namespace orbitfolio::platform
