#include "platform/folder_commands.hpp"

#include <gio/gio.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "common/strict_json.hpp"
#include "config/app_config.hpp"
#include "platform/desktop_files.hpp"
#include "platform/main_thread.hpp"
#include "platform/window.hpp"

namespace orbitfolio::platform {
namespace {

CommandReply answer_json(std::string json) {
  return CommandReply{true, std::move(json), {}};
}
CommandReply refused(std::string message) {
  return CommandReply{false, {}, std::move(message)};
}

// GLib hands out file names in the file system's encoding; the page speaks UTF-8.
std::optional<std::string> to_utf8(const char* local) {
  gchar* utf8 = g_filename_to_utf8(local, -1, nullptr, nullptr, nullptr);
  if (utf8 == nullptr) return std::nullopt;
  std::string text = utf8;
  g_free(utf8);
  return text;
}

std::optional<std::string> to_local(const std::string& utf8) {
  gchar* local = g_filename_from_utf8(utf8.c_str(), -1, nullptr, nullptr, nullptr);
  if (local == nullptr) return std::nullopt;
  std::string name = local;
  g_free(local);
  return name;
}

// ---- choose_folder -----------------------------------------------------------------------

// A second chooser over the first would answer the page twice for one field.
bool chooser_open = false;  // main thread only

// The page's reply, carried through a GLib callback's user data.
struct PendingReply {
  std::function<void(CommandReply)> reply;
};

std::optional<std::string> current_folder_argument(const std::string& args_json) {
  if (args_json.empty()) return std::nullopt;
  auto parsed = parse_strict_json(args_json);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto found = parsed->find("current");
  if (found == parsed->end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// The folder itself when it exists, else its nearest existing parent. A folder the user is
// about to create (the suggestion before the first sign-in) thus opens the chooser where it
// would go. Nothing for a relative path: relative to what the user does not see.
std::optional<std::string> nearest_existing_folder(const std::string& utf8_path) {
  auto path = to_local(utf8_path);
  if (!path || !g_path_is_absolute(path->c_str())) return std::nullopt;
  while (!g_file_test(path->c_str(), G_FILE_TEST_IS_DIR)) {
    gchar* parent = g_path_get_dirname(path->c_str());
    const bool at_root = *path == parent;
    *path = parent;
    g_free(parent);
    if (at_root) return std::nullopt;
  }
  return path;
}

CommandReply chosen_folder(GtkFileChooser* chooser) {
  gchar* local = gtk_file_chooser_get_filename(chooser);
  // Only a folder on a remote location (a network place in the side bar) has no local name.
  if (local == nullptr) return refused("Bitte einen lokalen Ordner wählen.");
  auto utf8 = to_utf8(local);
  g_free(local);
  if (!utf8) return refused("Der Ordnername ist kein gültiger Text.");
  return answer_json(json_quote(*utf8));
}

void on_chooser_response(GtkDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<PendingReply> call(static_cast<PendingReply*>(data));
  chooser_open = false;
  const CommandReply answer =
      response == GTK_RESPONSE_ACCEPT ? chosen_folder(GTK_FILE_CHOOSER(dialog)) : answer_json("null");
  gtk_widget_destroy(GTK_WIDGET(dialog));
  call->reply(answer);
}

// GTK's chooser sizes itself from the font (about 1100 × 820 at the usual one) and would put
// its buttons below the edge of a small screen, or of any screen at GDK_SCALE=2. A largest
// size within the work area, less room for the frame, holds for its own sizing as for the
// user's resizing.
void fit_to_screen(GtkWindow* dialog) {
  const auto area = screen_work_area();
  if (!area) return;
  constexpr int kFrame = 48;
  GdkGeometry limits{};
  limits.max_width = std::max(320, area->width - kFrame);
  limits.max_height = std::max(240, area->height - kFrame);
  gtk_window_set_geometry_hints(dialog, nullptr, &limits, GDK_HINT_MAX_SIZE);
}

// ---- open_folder -------------------------------------------------------------------------

void on_launched(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<PendingReply> call(static_cast<PendingReply*>(data));
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri_finish(result, &error)) {
    call->reply(answer_json("null"));
    return;
  }
  std::string message = "Der Ordner kann nicht geöffnet werden: " + launch_failure_text(error);
  g_clear_error(&error);
  call->reply(refused(std::move(message)));
}

// The folder of the configuration that get_config answered, as a local absolute path.
Result<std::string> configured_folder(const CommandReply& config) {
  if (!config.ok) return Error{config.message};
  auto parsed = parse_strict_json(config.json);
  if (!parsed || !parsed->is_object()) return Error{"Die Konfiguration ist nicht lesbar."};
  auto decoded = config_from_json(*parsed);
  if (!decoded) return Error{decoded.error()};
  if (decoded->local_folder.empty()) return Error{"Es ist kein Sync-Ordner eingerichtet."};
  auto local = to_local(decoded->local_folder);
  if (!local || !g_path_is_absolute(local->c_str())) {
    return Error{"Der Sync-Ordner ist kein absoluter Pfad: " + decoded->local_folder};
  }
  if (!g_file_test(local->c_str(), G_FILE_TEST_IS_DIR)) {
    return Error{"Der Sync-Ordner ist nicht vorhanden: " + decoded->local_folder};
  }
  return *local;
}

void launch_folder(const CommandReply& config, std::function<void(CommandReply)> reply) {
  auto folder = configured_folder(config);
  if (!folder) {
    reply(refused(folder.error()));
    return;
  }
  GError* error = nullptr;
  gchar* uri = g_filename_to_uri(folder->c_str(), nullptr, &error);
  if (uri == nullptr) {
    std::string message = "Der Ordner kann nicht geöffnet werden: " + launch_failure_text(error);
    g_clear_error(&error);
    reply(refused(std::move(message)));
    return;
  }
  // The display's launch context hands the file manager our display and startup notification.
  GdkAppLaunchContext* context = gdk_display_get_app_launch_context(gdk_display_get_default());
  // Asynchronous: finding and starting the handler may go over D-Bus, and the main thread must
  // not wait for it.
  g_app_info_launch_default_for_uri_async(uri, G_APP_LAUNCH_CONTEXT(context), nullptr, on_launched,
                                          new PendingReply{std::move(reply)});
  g_object_unref(context);
  g_free(uri);
}

// ---- open_file, show_in_folder ------------------------------------------------------------

std::optional<std::string> path_argument(const std::string& args_json) {
  if (args_json.empty()) return std::nullopt;
  auto parsed = parse_strict_json(args_json);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto found = parsed->find("path");
  if (found == parsed->end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// The file when it lies inside the folder: absolute, no "." or ".." on the way, no link, a
// regular file. The page names the file; only the folder's own files may be handed out.
Result<std::string> file_inside(const std::string& folder, const std::string& utf8_path) {
  auto path = to_local(utf8_path);
  if (!path || !g_path_is_absolute(path->c_str()) || !path->starts_with(folder + "/")) {
    return Error{"Die Datei liegt nicht im Sync-Ordner."};
  }
  gchar** parts = g_strsplit(path->c_str() + folder.size() + 1, "/", -1);
  bool plain = true;
  for (gchar** part = parts; *part != nullptr; ++part) {
    const std::string name = *part;
    if (name.empty() || name == "." || name == "..") plain = false;
  }
  g_strfreev(parts);
  if (!plain) return Error{"Die Datei liegt nicht im Sync-Ordner."};
  if (g_file_test(path->c_str(), G_FILE_TEST_IS_SYMLINK) ||
      !g_file_test(path->c_str(), G_FILE_TEST_IS_REGULAR)) {
    return Error{"Die Datei ist nicht mehr vorhanden: " + utf8_path};
  }
  return *path;
}

void hand_over_file(const CommandReply& config, const std::string& args, bool reveal,
                    std::function<void(CommandReply)> reply) {
  auto folder = configured_folder(config);
  if (!folder) {
    reply(refused(folder.error()));
    return;
  }
  const auto named = path_argument(args);
  if (!named) {
    reply(refused("Es ist keine Datei angegeben."));
    return;
  }
  auto file = file_inside(*folder, *named);
  if (!file) {
    reply(refused(file.error()));
    return;
  }
  auto done = [reply = std::move(reply)](const std::string& failure) {
    reply(failure.empty() ? answer_json("null") : refused(failure));
  };
  if (reveal) {
    show_in_file_manager(*file, std::move(done));
  } else {
    open_with_default_application(*file, std::move(done));
  }
}

}  // namespace

void open_synced_file(const CommandDispatcher& dispatcher, std::shared_ptr<CallingWindow> window,
                      const std::string& args_json, bool reveal, std::function<void(CommandReply)> reply) {
  auto with_config = [reply, args = args_json, reveal](CommandReply config) mutable {
    post_to_main([reply = std::move(reply), config = std::move(config), args = std::move(args),
                  reveal]() mutable { hand_over_file(config, args, reveal, std::move(reply)); });
  };
  if (!dispatcher || !dispatcher("get_config", "", std::move(window), with_config)) {
    reply(refused("Die Konfiguration ist nicht verfügbar."));
  }
}

void choose_folder(GtkWidget* parent, const std::string& args_json, std::function<void(CommandReply)> reply) {
  if (chooser_open) {
    reply(refused("Die Ordnerauswahl ist schon geöffnet."));
    return;
  }
  GtkWidget* toplevel = parent != nullptr ? gtk_widget_get_toplevel(parent) : nullptr;
  GtkWindow* owner = toplevel != nullptr && GTK_IS_WINDOW(toplevel) ? GTK_WINDOW(toplevel) : nullptr;
  // GTK's own dialog rather than GtkFileChooserNative: only a window of our own can be fitted
  // to the screen. Outside a sandbox the native one is this same dialog.
  GtkWidget* chooser = gtk_file_chooser_dialog_new(
      "Sync-Ordner wählen", owner, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Abbrechen", GTK_RESPONSE_CANCEL,
      "_Auswählen", GTK_RESPONSE_ACCEPT, nullptr);
  gtk_dialog_set_default_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
  gtk_window_set_modal(GTK_WINDOW(chooser), TRUE);
  fit_to_screen(GTK_WINDOW(chooser));
  gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(chooser), TRUE);
  gtk_file_chooser_set_create_folders(GTK_FILE_CHOOSER(chooser), TRUE);
  if (const auto current = current_folder_argument(args_json)) {
    if (const auto start = nearest_existing_folder(*current)) {
      gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), start->c_str());
    }
  }
  g_signal_connect(chooser, "response", G_CALLBACK(on_chooser_response), new PendingReply{std::move(reply)});
  chooser_open = true;
  // Returns at once; the answer comes with the response.
  gtk_window_present(GTK_WINDOW(chooser));
}

void open_sync_folder(const CommandDispatcher& dispatcher, std::shared_ptr<CallingWindow> window,
                      std::function<void(CommandReply)> reply) {
  auto with_config = [reply](CommandReply config) mutable {
    post_to_main([reply = std::move(reply), config = std::move(config)]() mutable {
      launch_folder(config, std::move(reply));
    });
  };
  if (!dispatcher || !dispatcher("get_config", "", std::move(window), with_config)) {
    reply(refused("Die Konfiguration ist nicht verfügbar."));
  }
}

}  // namespace orbitfolio::platform
