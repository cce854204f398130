/*
 * Turns a local path into a file URI and passes it to the desktop through GIO, either straight to
 * the default handler or first to the file manager on the session bus. A request travels as one
 * heap-allocated Pending through the asynchronous calls, and the callback that ends it runs `done`
 * and frees it. When the bus call fails, its callback passes the same Pending on to the launch of
 * the parent folder. A path that gives no URI is reported before a Pending exists.
 */
#include "platform/desktop_files.hpp"

#include <gdk/gdk.h>
#include <gio/gio.h>

#include <memory>
#include <utility>

namespace orbitfolio::platform {
namespace {

struct Pending {
  LaunchDone done;
  // Read only when the file manager fails, to find the folder to open instead.
  std::string path;
};

// Empty when GLib cannot form a URI, as for a relative path; callers test for that instead of a
// GError.
std::string uri_of(const std::string& local_path) {
  gchar* uri = g_filename_to_uri(local_path.c_str(), nullptr, nullptr);
  if (uri == nullptr) return {};
  std::string text = uri;
  g_free(uri);
  return text;
}

void on_launched(GObject*, GAsyncResult* result, gpointer data) {
  // Takes back ownership from the C callback's user data, so each return below frees the request.
  std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri_finish(result, &error)) {
    if (pending->done) pending->done("");
    return;
  }
  const std::string message = "Kann nicht geöffnet werden: " + launch_failure_text(error);
  g_clear_error(&error);
  if (pending->done) pending->done(message);
}

// Takes over `pending`: on_launched frees it, so the caller must not touch it afterwards.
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
  // Any failed call lands here, including one that ran into the time limit, so the error's text is
  // not needed.
  g_clear_error(&error);
  // No file manager answers on the bus: the folder itself, with the default handler.
  gchar* folder = g_path_get_dirname(pending->path.c_str());
  const std::string uri = uri_of(folder);
  g_free(folder);
  launch_uri(uri, pending.release());
}

}  // namespace

// Error codes are numbered separately in each domain, so the domain is compared before the code.
// An I/O code without a case leaves the switch, matches no later domain and gets the last
// sentence.
std::string launch_failure_text(const GError* error) {
  if (error == nullptr) return "Das Öffnen ist fehlgeschlagen.";
  if (error->domain == G_IO_ERROR) {
    switch (error->code) {
      // GIO says "not supported" when no application is registered for the type.
      case G_IO_ERROR_NOT_SUPPORTED:
        return "Auf diesem Rechner ist kein Programm dafür eingerichtet.";
      case G_IO_ERROR_NOT_FOUND:
        return "Die Datei oder der Ordner ist nicht mehr vorhanden.";
      case G_IO_ERROR_PERMISSION_DENIED:
        return "Dafür fehlt dir die Berechtigung.";
      case G_IO_ERROR_TIMED_OUT:
        return "Das zuständige Programm antwortet nicht.";
      case G_IO_ERROR_CANCELLED:
        return "Das Öffnen wurde abgebrochen.";
      default:
        break;
    }
  }
  if (error->domain == G_SPAWN_ERROR) {
    return error->code == G_SPAWN_ERROR_ACCES || error->code == G_SPAWN_ERROR_PERM
               ? "Das zuständige Programm darf nicht gestartet werden."
               : "Das zuständige Programm lässt sich nicht starten.";
  }
  if (error->domain == G_DBUS_ERROR) {
    // An application started over D-Bus: one that is not there, or one that does not answer.
    return error->code == G_DBUS_ERROR_TIMEOUT || error->code == G_DBUS_ERROR_NO_REPLY
               ? "Das zuständige Programm antwortet nicht."
               : "Das zuständige Programm lässt sich nicht starten.";
  }
  if (error->domain == G_CONVERT_ERROR) return "Der Pfad ist kein gültiger Dateiname.";
  // Anything else is GIO's own wording, which a person cannot act on.
  return "Das zuständige Programm lässt sich nicht starten.";
}

void open_with_default_application(const std::string& local_path, LaunchDone done) {
  const std::string uri = uri_of(local_path);
  if (uri.empty()) {
    // Here `done` runs before this function returns, unlike after a launch.
    if (done) done("Kann nicht geöffnet werden: Der Pfad ist kein gültiger Dateiname.");
    return;
  }
  launch_uri(uri, new Pending{std::move(done), local_path});
}

void show_in_file_manager(const std::string& local_path, LaunchDone done) {
  const std::string uri = uri_of(local_path);
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  // Either failure ends here with `done` called directly. If both occur, the path is the one
  // reported.
  if (uri.empty() || bus == nullptr) {
    if (bus != nullptr) g_object_unref(bus);
    if (done)
      done(uri.empty() ? "Kann nicht im Ordner gezeigt werden: Der Pfad ist kein gültiger Dateiname."
                       : "Kann nicht im Ordner gezeigt werden: Die Sitzung hat keinen Nachrichtenbus.");
    return;
  }
  const gchar* uris[] = {uri.c_str(), nullptr};
  g_dbus_connection_call(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                         "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""),
                         nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, on_shown,
                         new Pending{std::move(done), local_path});
  // Drops only our own reference; GIO holds the connection until the call has finished.
  g_object_unref(bus);
}

}  // namespace orbitfolio::platform
