#include "platform/tray.hpp"

#include <dlfcn.h>
#include <glib/gstdio.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <cerrno>
#include <exception>

#include "common/diagnostics.hpp"
#include "platform/runtime_dir.hpp"

namespace orbitfolio::platform {
namespace {

// The library's C interface as far as we use it; the values are its enum values.
using Indicator = void;
constexpr int kCategoryApplicationStatus = 0;
constexpr int kStatusActive = 1;

struct IndicatorApi {
  Indicator* (*create)(const char* id, const char* icon_name, int category) = nullptr;
  void (*set_status)(Indicator*, int status) = nullptr;
  void (*set_menu)(Indicator*, GtkMenu* menu) = nullptr;
  void (*set_icon_full)(Indicator*, const char* icon_name, const char* description) = nullptr;
  void (*set_icon_theme_path)(Indicator*, const char* path) = nullptr;
  void (*set_title)(Indicator*, const char* title) = nullptr;
};

template <typename F>
bool look_up(void* library, const char* symbol, F& function) {
  function = reinterpret_cast<F>(dlsym(library, symbol));
  return function != nullptr;
}

// The first library that has every function we call; its handle is kept for the process.
Result<IndicatorApi> load_indicator_api() {
  std::string reasons;
  for (const char* name : {"libayatana-appindicator3.so.1", "libappindicator3.so.1"}) {
    void* library = dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
      const char* why = dlerror();
      reasons += std::string(reasons.empty() ? "" : "; ") + (why != nullptr ? why : name);
      continue;
    }
    IndicatorApi api;
    if (look_up(library, "app_indicator_new", api.create) &&
        look_up(library, "app_indicator_set_status", api.set_status) &&
        look_up(library, "app_indicator_set_menu", api.set_menu) &&
        look_up(library, "app_indicator_set_icon_full", api.set_icon_full) &&
        look_up(library, "app_indicator_set_icon_theme_path", api.set_icon_theme_path) &&
        look_up(library, "app_indicator_set_title", api.set_title)) {
      return api;
    }
    reasons += std::string(reasons.empty() ? "" : "; ") + name + " lacks a function we call";
    dlclose(library);
  }
  return Error{reasons};
}

struct Choice {
  std::string id;
  std::function<void(const std::string&)> handler;
};

void on_item_activated(GtkMenuItem*, gpointer data) {
  const auto& choice = *static_cast<const Choice*>(data);
  try {
    choice.handler(choice.id);
  } catch (const std::exception& e) {
    write_diagnostic(std::string("Tray-Menü: ") + e.what());
  }
}

Result<GtkWidget*> build_menu(const TrayDescription& tray,
                              const std::function<void(const std::string&)>& on_choice) {
  GtkWidget* menu = gtk_menu_new();
  if (menu == nullptr) return Error{"the tray menu cannot be made"};
  g_object_ref_sink(menu);
  for (const auto& item : tray.items) {
    GtkWidget* widget =
        item.id.empty() ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(item.label.c_str());
    if (widget == nullptr) {
      g_object_unref(menu);
      return Error{"the tray menu item \"" + (item.id.empty() ? std::string("separator") : item.id) +
                   "\" cannot be made"};
    }
    if (!item.id.empty()) {
      g_signal_connect_data(
          widget, "activate", G_CALLBACK(on_item_activated), new Choice{item.id, on_choice},
          [](gpointer data, GClosure*) { delete static_cast<Choice*>(data); }, GConnectFlags{});
    }
    gtk_widget_show(widget);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
  }
  return menu;
}

// Indicator hosts take icons by name from a theme directory, so the compiled-in pixels are
// written there as PNG. The name carries a digest of the pixels: hosts cache icons by name.
Result<std::pair<std::string, std::string>> write_icon_file(const RgbaIcon& icon) {
  if (icon.size <= 0 || icon.pixels.size() != size_t(icon.size) * size_t(icon.size) * 4) {
    return Error{"the tray icon cannot be made: no image"};
  }
  auto dir = private_runtime_dir();
  if (!dir) return Error{"the tray icon cannot be made: " + dir.error()};

  gchar* digest = g_compute_checksum_for_data(G_CHECKSUM_SHA256, icon.pixels.data(), icon.pixels.size());
  const std::string name = std::string("orbitfolio-cloud-sync-tray-") + std::string(digest, 12);
  g_free(digest);

  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon.pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon.size,
                                               icon.size, icon.size * 4, nullptr, nullptr);
  gchar* final_path = g_build_filename(dir->c_str(), (name + ".png").c_str(), nullptr);
  // Another instance may be writing the same file: write beside it and rename, so that a host
  // never reads a half-written image.
  const std::string temporary = std::string(final_path) + "." + std::to_string(getpid());
  GError* error = nullptr;
  const bool saved = gdk_pixbuf_save(pixbuf, temporary.c_str(), "png", &error, nullptr) &&
                     g_rename(temporary.c_str(), final_path) == 0;
  g_object_unref(pixbuf);
  g_free(final_path);
  if (!saved) {
    std::string reason = error != nullptr ? error->message : g_strerror(errno);
    g_clear_error(&error);
    g_unlink(temporary.c_str());
    return Error{"the tray icon cannot be made: " + reason};
  }
  return std::pair{*dir, name};
}

}  // namespace

Result<void> create_tray_icon(const TrayDescription& tray, const RgbaIcon& icon,
                              std::function<void(const std::string& item_id)> on_choice) {
  auto menu = build_menu(tray, on_choice);
  if (!menu) return Error{menu.error()};
  auto icon_file = write_icon_file(icon);
  if (!icon_file) {
    g_object_unref(*menu);
    return Error{icon_file.error()};
  }
  auto api = load_indicator_api();
  if (!api) {
    write_diagnostic("Kein Tray-Symbol (keine Indicator-Bibliothek): " + api.error());
    g_object_unref(*menu);
    return {};
  }
  const auto& [theme_dir, icon_name] = *icon_file;
  Indicator* indicator = api->create(tray.id.c_str(), icon_name.c_str(), kCategoryApplicationStatus);
  if (indicator == nullptr) {
    g_object_unref(*menu);
    return Error{"the tray icon cannot be made"};
  }
  api->set_icon_theme_path(indicator, theme_dir.c_str());
  api->set_icon_full(indicator, icon_name.c_str(), tray.tooltip.c_str());
  api->set_title(indicator, tray.tooltip.c_str());
  api->set_menu(indicator, GTK_MENU(*menu));
  api->set_status(indicator, kStatusActive);
  // The indicator holds the menu now; the indicator itself stays for the life of the process.
  g_object_unref(*menu);
  return {};
}

}  // namespace orbitfolio::platform
