#pragma once

// Whether the service can be reached, from GIO's network monitor. Main thread only.

#include <functional>
#include <string>

namespace orbitfolio::platform {

// Asks the monitor whether the host of `base_url` can be reached, now and after every change
// the monitor reports, and tells `on_answer` each answer (true: reachable) on the main thread.
// Reachability of the host, not "network available": in a network namespace with only
// loopback the monitor calls the network unavailable, yet a service on 127.0.0.1 answers.
// A URL GIO cannot parse counts as reachable: runs then find out for themselves.
void watch_service_reachability(const std::string& base_url, std::function<void(bool reachable)> on_answer);

}  // namespace orbitfolio::platform
