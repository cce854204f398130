/*
 * Reads the panel's plugin settings over the session bus and reduces them to one yes or no for the
 * callback. The constructor subscribes to changes and calls ask(), whose reply arrives later in
 * on_properties(). A change signal only triggers another ask(), so each answer is worked out from
 * the whole plugin tree. Both callbacks carry a raw pointer to the object, which is why the
 * destructor has to cancel and unsubscribe.
 */
#include "platform/panel_preference.hpp"

#include <string>
#include <string_view>
#include <utility>

namespace orbitfolio::platform {
namespace {

constexpr const char* kSettingsService = "org.xfce.Xfconf";
constexpr const char* kSettingsPath = "/org/xfce/Xfconf";
constexpr const char* kPanelChannel = "xfce4-panel";
constexpr std::string_view kSymbolicKey = "/symbolic-icons";

// The panel's plugins are "/plugins/plugin-N" = their kind; a tray plugin's own settings lie
// below its key. A panel may hold several trays: one that asks for symbolic icons is enough.
bool some_tray_wants_symbolic(GVariant* properties) {
  bool wanted = false;
  GVariantIter iter;
  const gchar* key = nullptr;
  GVariant* value = nullptr;
  g_variant_iter_init(&iter, properties);
  // The loop call frees the previous value on each turn, so `continue` is fine here, but leaving
  // the loop early would leak `value`.
  while (g_variant_iter_loop(&iter, "{&sv}", &key, &value)) {
    const std::string_view name = key;
    if (!name.ends_with(kSymbolicKey) || !g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) continue;
    if (!g_variant_get_boolean(value)) continue;
    // "/plugins/plugin-6/symbolic-icons" is cut to "/plugins/plugin-6", whose string value is the
    // plugin's kind. A setting of the same name below another kind of plugin must not count.
    const std::string plugin(name.substr(0, name.size() - kSymbolicKey.size()));
    GVariant* kind = g_variant_lookup_value(properties, plugin.c_str(), G_VARIANT_TYPE_STRING);
    if (kind == nullptr) continue;
    const std::string_view kind_name = g_variant_get_string(kind, nullptr);
    // `kind_name` points into `kind`, so it has to be compared before the unref.
    wanted = wanted || kind_name == "systray" || kind_name == "statusnotifier";
    g_variant_unref(kind);
  }
  return wanted;
}

}  // namespace

SymbolicIconPreference::SymbolicIconPreference(std::function<void(bool)> on_change)
    : on_change_(std::move(on_change)) {
  bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  // Without a session bus `on_change` is never called, and the members stay null or 0, which the
  // destructor copes with.
  if (bus_ == nullptr) return;
  cancellable_ = g_cancellable_new();
  // Subscribed before the first question, so that a change made while the reply is under way leads
  // to a new one. The channel name filters on the signal's first argument.
  subscription_ = g_dbus_connection_signal_subscribe(
      bus_, kSettingsService, kSettingsService, "PropertyChanged", kSettingsPath, kPanelChannel,
      G_DBUS_SIGNAL_FLAGS_NONE, on_property_changed, this, nullptr);
  ask();
}

SymbolicIconPreference::~SymbolicIconPreference() {
  // A call still open ends in on_properties() after this object is gone; the cancelled error is
  // what tells it not to touch `self`.
  if (cancellable_ != nullptr) g_cancellable_cancel(cancellable_);
  if (subscription_ != 0) g_dbus_connection_signal_unsubscribe(bus_, subscription_);
  g_clear_object(&cancellable_);
  g_clear_object(&bus_);
}

void SymbolicIconPreference::ask() {
  // No auto-start: on a desktop without xfconf a settings daemon started by us would only sit
  // there.
  g_dbus_connection_call(bus_, kSettingsService, kSettingsPath, kSettingsService, "GetAllProperties",
                         g_variant_new("(ss)", kPanelChannel, "/plugins"), G_VARIANT_TYPE("(a{sv})"),
                         G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, cancellable_, on_properties, this);
}

void SymbolicIconPreference::on_property_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                                 const gchar*, GVariant* parameters, gpointer self) {
  const gchar* property = nullptr;
  // Argument 1 is the property's path, borrowed from `parameters`. The new value in the signal is
  // not read, since another tray may still ask for symbolic icons.
  g_variant_get_child(parameters, 1, "&s", &property);
  if (property != nullptr && std::string_view(property).ends_with(kSymbolicKey)) {
    static_cast<SymbolicIconPreference*>(self)->ask();
  }
}

void SymbolicIconPreference::on_properties(GObject* bus, GAsyncResult* result, gpointer self) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
  if (reply == nullptr) {
    // Cancelled: the preference (and `self`) is gone. Any other failure: no such desktop.
    const bool gone = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    g_clear_error(&error);
    if (!gone) static_cast<SymbolicIconPreference*>(self)->on_change_(false);
    return;
  }
  // The call demanded the type "(a{sv})", so a reply of another shape has already ended as an
  // error above.
  GVariant* properties = g_variant_get_child_value(reply, 0);
  const bool symbolic = some_tray_wants_symbolic(properties);
  g_variant_unref(properties);
  g_variant_unref(reply);
  static_cast<SymbolicIconPreference*>(self)->on_change_(symbolic);
}

}  // namespace orbitfolio::platform
