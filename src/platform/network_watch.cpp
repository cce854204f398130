#include "platform/network_watch.hpp"

#include <gio/gio.h>

#include <memory>
#include <utility>

namespace orbitfolio::platform {
namespace {

struct Watch {
  GSocketConnectable* service = nullptr;  // kept for the process
  std::function<void(bool)> on_answer;
  // Several changes come in a burst when an interface goes down; each asks, and only the
  // answer to the latest question counts.
  unsigned asked = 0;
};

struct Question {
  Watch* watch;
  unsigned number;
};

void on_reach_answer(GObject* monitor, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Question> question(static_cast<Question*>(data));
  GError* error = nullptr;
  const bool reachable = g_network_monitor_can_reach_finish(G_NETWORK_MONITOR(monitor), result, &error);
  g_clear_error(&error);
  if (question->number == question->watch->asked) question->watch->on_answer(reachable);
}

void ask(GNetworkMonitor* monitor, Watch* watch) {
  // Asynchronous: for a host name the question may go to the resolver.
  g_network_monitor_can_reach_async(monitor, watch->service, nullptr, on_reach_answer,
                                    new Question{watch, ++watch->asked});
}

}  // namespace

void watch_service_reachability(const std::string& base_url, std::function<void(bool reachable)> on_answer) {
  GSocketConnectable* service = g_network_address_parse_uri(base_url.c_str(), 443, nullptr);
  if (service == nullptr) {
    on_answer(true);
    return;
  }
  GNetworkMonitor* monitor = g_network_monitor_get_default();
  auto* watch = new Watch{service, std::move(on_answer)};  // lives as long as the process
  g_signal_connect(monitor, "network-changed", G_CALLBACK(+[](GNetworkMonitor* m, gboolean, gpointer data) {
                     ask(m, static_cast<Watch*>(data));
                   }),
                   watch);
  ask(monitor, watch);
}

}  // namespace orbitfolio::platform
