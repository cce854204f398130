#include "platform/tray.hpp"

#include <dlfcn.h>
#include <glib/gstdio.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <span>
#include <utility>

#include "common/diagnostics.hpp"
#include "platform/panel_preference.hpp"
#include "platform/runtime_dir.hpp"

namespace orbitfolio::platform {
namespace {

// The library's C interface as far as we use it; the values are its enum values.
using Indicator = void;
constexpr int kCategoryApplicationStatus = 0;
constexpr int kStatusActive = 1;
constexpr int kStatusAttention = 2;

struct IndicatorApi {
  Indicator* (*create)(const char* id, const char* icon_name, int category) = nullptr;
  void (*set_status)(Indicator*, int status) = nullptr;
  void (*set_menu)(Indicator*, GtkMenu* menu) = nullptr;
  void (*set_icon_full)(Indicator*, const char* icon_name, const char* description) = nullptr;
  void (*set_attention_icon_full)(Indicator*, const char* icon_name, const char* description) = nullptr;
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
        look_up(library, "app_indicator_set_attention_icon_full", api.set_attention_icon_full) &&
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

// Indicator hosts take icons by name from a theme directory, so the compiled-in images are
// written there. The name carries a digest of the image: hosts cache icons by name. A one-colour
// image's name ends in "-symbolic", which tells GTK-based hosts to paint it in the panel's
// text colour.
Result<std::string> write_icon_file(const std::string& dir, std::span<const unsigned char> svg,
                                    const std::string& suffix) {
  if (svg.empty()) return Error{"the tray icon cannot be made: no image"};
  gchar* digest = g_compute_checksum_for_data(G_CHECKSUM_SHA256, svg.data(), svg.size());
  const std::string name = std::string("orbitfolio-cloud-sync-tray-") + std::string(digest, 12) + suffix;
  g_free(digest);

  gchar* final_path = g_build_filename(dir.c_str(), (name + ".svg").c_str(), nullptr);
  // Another instance may be writing the same file: write beside it and rename, so that a host
  // never reads a half-written image.
  const std::string temporary = std::string(final_path) + "." + std::to_string(getpid());
  GError* error = nullptr;
  const bool saved = g_file_set_contents(temporary.c_str(), reinterpret_cast<const gchar*>(svg.data()),
                                         static_cast<gssize>(svg.size()), &error) &&
                     g_rename(temporary.c_str(), final_path) == 0;
  g_free(final_path);
  if (!saved) {
    std::string reason = error != nullptr ? error->message : g_strerror(errno);
    g_clear_error(&error);
    g_unlink(temporary.c_str());
    return Error{"the tray icon cannot be made: " + reason};
  }
  return name;
}

// The image names of the three looks, in colour or in one colour.
struct LookNames {
  std::string normal;
  std::string syncing;
  std::string error;

  const std::string& of(TrayLook look) const {
    return look == TrayLook::syncing ? syncing : look == TrayLook::error ? error : normal;
  }
};

Result<LookNames> write_look_files(const std::string& dir, const TrayLooks& looks,
                                   const std::string& suffix) {
  LookNames names;
  const std::pair<std::span<const unsigned char>, std::string*> files[] = {
      {looks.normal, &names.normal}, {looks.syncing, &names.syncing}, {looks.error, &names.error}};
  for (const auto& [svg, name] : files) {
    auto written = write_icon_file(dir, svg, suffix);
    if (!written) return Error{written.error()};
    *name = std::move(written).value();
  }
  return names;
}

class IndicatorTray final : public TrayIcon {
 public:
  IndicatorTray(IndicatorApi api, Indicator* indicator, LookNames colour, LookNames symbolic)
      : api_(api), indicator_(indicator), colour_(std::move(colour)), symbolic_(std::move(symbolic)) {}

  void set_status(TrayLook look, const std::string& title) override {
    look_ = look;
    title_ = title;
    apply();
  }

  // Follows the panel's wish for one-colour icons from now on.
  void follow_panel() {
    preference_ = std::make_unique<SymbolicIconPreference>([this](bool symbolic) {
      if (symbolic == use_symbolic_) return;
      use_symbolic_ = symbolic;
      apply();
    });
  }

 private:
  void apply() {
    const LookNames& names = use_symbolic_ ? symbolic_ : colour_;
    // The error image is also the plain image, for hosts that do not show attention.
    api_.set_attention_icon_full(indicator_, names.error.c_str(), title_.c_str());
    api_.set_icon_full(indicator_, names.of(look_).c_str(), title_.c_str());
    api_.set_title(indicator_, title_.c_str());
    api_.set_status(indicator_, look_ == TrayLook::error ? kStatusAttention : kStatusActive);
  }

  IndicatorApi api_;
  Indicator* indicator_;  // kept for the life of the process
  LookNames colour_;
  LookNames symbolic_;
  TrayLook look_ = TrayLook::normal;
  std::string title_;
  bool use_symbolic_ = false;
  std::unique_ptr<SymbolicIconPreference> preference_;
};

}  // namespace

Result<std::unique_ptr<TrayIcon>> create_tray_icon(
    const TrayDescription& tray, const TrayImages& images,
    std::function<void(const std::string& item_id)> on_choice) {
  auto menu = build_menu(tray, on_choice);
  if (!menu) return Error{menu.error()};
  auto dir = private_runtime_dir();
  if (!dir) {
    g_object_unref(*menu);
    return Error{"the tray icon cannot be made: " + dir.error()};
  }
  auto colour = write_look_files(*dir, images.colour, "");
  auto symbolic = colour ? write_look_files(*dir, images.symbolic, "-symbolic")
                         : Result<LookNames>(Error{colour.error()});
  if (!symbolic) {
    g_object_unref(*menu);
    return Error{symbolic.error()};
  }
  auto api = load_indicator_api();
  if (!api) {
    write_diagnostic("Kein Tray-Symbol (keine Indicator-Bibliothek): " + api.error());
    g_object_unref(*menu);
    return std::unique_ptr<TrayIcon>();
  }
  Indicator* indicator = api->create(tray.id.c_str(), colour->normal.c_str(), kCategoryApplicationStatus);
  if (indicator == nullptr) {
    g_object_unref(*menu);
    return Error{"the tray icon cannot be made"};
  }
  api->set_icon_theme_path(indicator, dir->c_str());
  api->set_menu(indicator, GTK_MENU(*menu));
  // The indicator holds the menu now; the indicator itself stays for the life of the process.
  g_object_unref(*menu);
  auto icon = std::make_unique<IndicatorTray>(*api, indicator, std::move(colour).value(),
                                              std::move(symbolic).value());
  icon->set_status(TrayLook::normal, tray.tooltip);
  icon->follow_panel();
  return std::unique_ptr<TrayIcon>(std::move(icon));
}

}  // namespace orbitfolio::platform
