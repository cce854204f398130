// A GIO network monitor for tests, loaded as a GIO module (GIO_EXTRA_MODULES names its
// directory, GIO_USE_NETWORK_MONITOR=orbitfolio-test picks it). Whether the network is there is
// read from the file that ORBITFOLIO_TEST_NETWORK_STATE names: "offline" makes every host
// unreachable, anything else (or no file) reachable. A change of the file is announced as
// "network-changed", as the real monitors announce a change of routes.

#include <gio/gio.h>

#include <cstring>

namespace {

// GObject allocates the instance zero-filled, so both pointers are null until initable_init sets
// them. The parent has to stay the first member, since the casts between GObject and TestMonitor
// rely on a shared address.
struct TestMonitor {
  GObject parent;
  // Null when no state file was named; reachable() then answers true.
  GFile* file;
  // Holding this reference keeps the watch alive. It may be null although file is set: the state
  // can then be read but changes are not announced.
  GFileMonitor* file_monitor;
};

// The parent class comes first so that class_init can treat the same memory as a GObjectClass.
struct TestMonitorClass {
  GObjectClass parent_class;
};

// Ids start at 1 because GObject reserves property id 0.
enum { kPropNetworkAvailable = 1, kPropNetworkMetered, kPropConnectivity };

GType test_monitor_type = 0;

// Reads the file afresh on each call and caches nothing, so a test can switch the state at any
// moment. Any failure to read counts as reachable.
bool reachable(TestMonitor* self) {
  if (self->file == nullptr) return true;
  gchar* text = nullptr;
  if (!g_file_load_contents(self->file, nullptr, &text, nullptr, nullptr, nullptr)) return true;
  // Only the first 7 bytes count, so "offline" followed by a newline matches. GIO ends the loaded
  // text with a zero byte, so an empty or shorter file is fine here.
  const bool offline = std::strncmp(text, "offline", 7) == 0;
  g_free(text);
  return !offline;
}

// Waits for the hint that a series of writes is done instead of reacting to each write, which
// could read a half-written file. The other events cover a file that appears, goes away or is
// replaced by a rename. The signal is sent even if the state turns out unchanged.
void on_file_changed(GFileMonitor*, GFile*, GFile*, GFileMonitorEvent event, gpointer data) {
  if (event != G_FILE_MONITOR_EVENT_CHANGES_DONE_HINT && event != G_FILE_MONITOR_EVENT_CREATED &&
      event != G_FILE_MONITOR_EVENT_DELETED && event != G_FILE_MONITOR_EVENT_RENAMED &&
      event != G_FILE_MONITOR_EVENT_MOVED_IN) {
    return;
  }
  auto* self = static_cast<TestMonitor*>(data);
  g_signal_emit_by_name(self, "network-changed", reachable(self) ? TRUE : FALSE);
}

// The target is ignored: one state holds for all hosts. As GIO expects, the error is set exactly
// when the result is FALSE.
gboolean can_reach(GNetworkMonitor* monitor, GSocketConnectable*, GCancellable*, GError** error) {
  if (reachable(reinterpret_cast<TestMonitor*>(monitor))) return TRUE;
  g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_HOST_UNREACHABLE, "Host unreachable (test monitor)");
  return FALSE;
}

void can_reach_async(GNetworkMonitor* monitor, GSocketConnectable* connectable, GCancellable* cancellable,
                     GAsyncReadyCallback callback, gpointer data) {
  // The check itself runs at once; GTask still hands the result to the callback through the main
  // context, not from inside this call.
  GTask* task = g_task_new(monitor, cancellable, callback, data);
  GError* error = nullptr;
  if (can_reach(monitor, connectable, cancellable, &error)) {
    g_task_return_boolean(task, TRUE);
  } else {
    // The task takes ownership of the error, so it is not freed here.
    g_task_return_error(task, error);
  }
  g_object_unref(task);
}

gboolean can_reach_finish(GNetworkMonitor*, GAsyncResult* result, GError** error) {
  return g_task_propagate_boolean(G_TASK(result), error);
}

void network_monitor_init(gpointer g_iface, gpointer) {
  auto* iface = static_cast<GNetworkMonitorInterface*>(g_iface);
  iface->can_reach = can_reach;
  iface->can_reach_async = can_reach_async;
  iface->can_reach_finish = can_reach_finish;
}

// Runs after construction, when GIO initialises the instance. It succeeds without a state file and
// without a working watch too, since a failure here would make the monitor unusable.
gboolean initable_init(GInitable* initable, GCancellable*, GError**) {
  auto* self = reinterpret_cast<TestMonitor*>(initable);
  const char* path = g_getenv("ORBITFOLIO_TEST_NETWORK_STATE");
  if (path == nullptr) return TRUE;
  self->file = g_file_new_for_path(path);
  // Without WATCH_MOVES, the renamed and moved-in events that on_file_changed accepts would not be
  // reported as such.
  self->file_monitor = g_file_monitor_file(self->file, G_FILE_MONITOR_WATCH_MOVES, nullptr, nullptr);
  if (self->file_monitor != nullptr) {
    // Lifts the rate limit so that changes in quick succession are not held back.
    g_file_monitor_set_rate_limit(self->file_monitor, 0);
    g_signal_connect(self->file_monitor, "changed", G_CALLBACK(on_file_changed), self);
  }
  return TRUE;
}

void initable_iface_init(gpointer g_iface, gpointer) {
  auto* iface = static_cast<GInitableIface*>(g_iface);
  iface->init = initable_init;
}

// Availability and connectivity come from the same single read, so one call cannot mix two states.
// Connectivity is LOCAL when offline, and metered is constantly false.
void get_property(GObject* object, guint id, GValue* value, GParamSpec*) {
  const bool up = reachable(reinterpret_cast<TestMonitor*>(object));
  switch (id) {
    case kPropNetworkAvailable:
      g_value_set_boolean(value, up ? TRUE : FALSE);
      break;
    case kPropNetworkMetered:
      g_value_set_boolean(value, FALSE);
      break;
    case kPropConnectivity:
      g_value_set_enum(value, up ? G_NETWORK_CONNECTIVITY_FULL : G_NETWORK_CONNECTIVITY_LOCAL);
      break;
    default:
      break;
  }
}

// The properties belong to the GNetworkMonitor interface; overriding them ties their names to the
// ids that get_property switches on.
void class_init(gpointer klass, gpointer) {
  GObjectClass* object_class = G_OBJECT_CLASS(klass);
  object_class->get_property = get_property;
  g_object_class_override_property(object_class, kPropNetworkAvailable, "network-available");
  g_object_class_override_property(object_class, kPropNetworkMetered, "network-metered");
  g_object_class_override_property(object_class, kPropConnectivity, "connectivity");
}

}  // namespace

extern "C" {

// The order matters: the interfaces need the registered type, and the extension point expects a
// type that already implements GNetworkMonitor.
G_MODULE_EXPORT void g_io_module_load(GIOModule* module) {
  // Loaded for the process's lifetime: the type cannot go away under a live monitor.
  g_type_module_use(G_TYPE_MODULE(module));
  static const GTypeInfo info = {sizeof(TestMonitorClass), nullptr, nullptr, class_init, nullptr, nullptr,
                                 sizeof(TestMonitor),      0,       nullptr, nullptr};
  test_monitor_type = g_type_module_register_type(G_TYPE_MODULE(module), G_TYPE_OBJECT,
                                                  "OrbitfolioTestNetworkMonitor", &info, GTypeFlags(0));
  static const GInterfaceInfo monitor_info = {network_monitor_init, nullptr, nullptr};
  static const GInterfaceInfo initable_info = {initable_iface_init, nullptr, nullptr};
  g_type_module_add_interface(G_TYPE_MODULE(module), test_monitor_type, G_TYPE_INITABLE, &initable_info);
  g_type_module_add_interface(G_TYPE_MODULE(module), test_monitor_type, G_TYPE_NETWORK_MONITOR,
                              &monitor_info);
  g_io_extension_point_implement(G_NETWORK_MONITOR_EXTENSION_POINT_NAME, test_monitor_type, "orbitfolio-test",
                                 0);
}

G_MODULE_EXPORT void g_io_module_unload(GIOModule*) {}

// Returns a deep copy because the caller frees the array and its strings; the static table must
// not be handed out.
G_MODULE_EXPORT char** g_io_module_query() {
  static const char* const kPoints[] = {G_NETWORK_MONITOR_EXTENSION_POINT_NAME, nullptr};
  return g_strdupv(const_cast<char**>(kPoints));
}
}
