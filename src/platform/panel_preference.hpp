#pragma once

// Whether the desktop's panel asks for symbolic (one-colour) tray icons. The StatusNotifierItem
// protocol carries no such request, and a panel that finds our image by name in our own theme
// directory never asks for a "-symbolic" one: Xfce's panel keeps the wish as a setting of its
// tray plugin ("symbolic-icons") in its settings store, xfconf, which we read over the session
// bus and follow. On other desktops nothing answers and the colour images stay. Main thread only.

#include <gio/gio.h>

#include <functional>

namespace orbitfolio::platform {

class SymbolicIconPreference {
 public:
  // Reads the setting and follows its changes; `on_change` gets every answer (true: symbolic)
  // on the main thread, also the first. Never starts the settings store itself.
  explicit SymbolicIconPreference(std::function<void(bool symbolic)> on_change);
  ~SymbolicIconPreference();
  SymbolicIconPreference(const SymbolicIconPreference&) = delete;
  SymbolicIconPreference& operator=(const SymbolicIconPreference&) = delete;

 private:
  static void on_property_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                  GVariant* parameters, gpointer self);
  static void on_properties(GObject* bus, GAsyncResult* result, gpointer self);
  void ask();

  std::function<void(bool)> on_change_;
  GDBusConnection* bus_ = nullptr;
  GCancellable* cancellable_ = nullptr;
  guint subscription_ = 0;
};

}  // namespace orbitfolio::platform
