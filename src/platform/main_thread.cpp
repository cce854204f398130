#include "platform/main_thread.hpp"

#include <glib.h>

#include <exception>
#include <future>
#include <string>
#include <thread>

#include "common/diagnostics.hpp"

namespace orbitfolio::platform {
namespace {

std::thread::id main_thread_id;

gboolean run_posted(gpointer data) {
  auto* work = static_cast<std::function<void()>*>(data);
  try {
    (*work)();
  } catch (const std::exception& e) {
    write_diagnostic(std::string("Interner Fehler im Hauptthread: ") + e.what());
  } catch (...) {
    write_diagnostic("Interner Fehler im Hauptthread");
  }
  return G_SOURCE_REMOVE;
}

void free_posted(gpointer data) {
  delete static_cast<std::function<void()>*>(data);
}

}  // namespace

void mark_main_thread() {
  main_thread_id = std::this_thread::get_id();
}

bool on_main_thread() {
  return std::this_thread::get_id() == main_thread_id;
}

void post_to_main(std::function<void()> work) {
  // Always an idle source on the default context, never g_main_context_invoke: that one runs
  // the work on the calling thread whenever it can acquire the context, e.g. before the loop
  // runs, and GTK must not be touched from a worker.
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(work)), free_posted);
}

void run_on_main_and_wait(const std::function<void()>& work) {
  if (on_main_thread()) {
    work();
    return;
  }
  std::promise<void> done;
  auto finished = done.get_future();
  post_to_main([&work, &done] {
    // The waiter must be released whatever happens, or a worker would wait forever.
    struct Release {
      std::promise<void>& done;
      ~Release() { done.set_value(); }
    } release{done};
    work();
  });
  finished.wait();
}

}  // namespace orbitfolio::platform
