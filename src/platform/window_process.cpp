#include "platform/window_process.hpp"

#include <fcntl.h>
#include <gdk/gdkx.h>
#include <gio/gio.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <utility>

#include "common/diagnostics.hpp"
#include "main/commands.hpp"
#include "platform/main_thread.hpp"
#include "platform/web_view.hpp"
#include "platform/window.hpp"

namespace orbitfolio::platform {

using nlohmann::json;

// One end of the socket pair: whole lines in, whole lines out, on the main loop. Writes that
// the socket cannot take at once wait for it to drain, so neither side ever blocks on the other.
class WindowChannel {
 public:
  using OnLine = std::function<void(const std::string&)>;

  // Takes over `fd`. `on_closed` is called once when the peer has gone (or the socket failed);
  // it may destroy the channel.
  WindowChannel(int fd, OnLine on_line, std::function<void()> on_closed)
      : fd_(fd), on_line_(std::move(on_line)), on_closed_(std::move(on_closed)) {
    const int flags = ::fcntl(fd_, F_GETFL);
    if (flags >= 0) (void)::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
    read_source_ =
        g_unix_fd_add(fd_, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), readable, this);
  }
  ~WindowChannel() {
    *alive_ = false;
    if (read_source_ != 0) g_source_remove(read_source_);
    if (write_source_ != 0) g_source_remove(write_source_);
    ::close(fd_);
  }
  WindowChannel(const WindowChannel&) = delete;
  WindowChannel& operator=(const WindowChannel&) = delete;

  void send(const json& message) {
    out_ += message.dump(-1, ' ', false, json::error_handler_t::replace);
    out_.push_back('\n');
    if (write_source_ == 0) flush();
  }

 private:
  // A line longer than this is no message of ours: the peer is treated as gone.
  static constexpr size_t kMaxLine = 64 << 20;

  static gboolean readable(gint, GIOCondition, gpointer data) {
    auto* self = static_cast<WindowChannel*>(data);
    auto alive = self->alive_;
    char buffer[64 * 1024];
    for (;;) {
      const ssize_t n = ::recv(self->fd_, buffer, sizeof buffer, 0);
      if (n > 0) {
        self->in_.append(buffer, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      // The peer closed its end, or the socket failed: what arrived before still counts.
      self->deliver_lines(alive);
      if (!*alive) return G_SOURCE_REMOVE;
      self->read_source_ = 0;
      self->on_closed_();
      return G_SOURCE_REMOVE;
    }
    self->deliver_lines(alive);
    if (*alive && self->in_.size() > kMaxLine) {
      self->read_source_ = 0;
      self->on_closed_();
      return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
  }

  // A handler may end the channel; the lines after that are not for anyone.
  void deliver_lines(const std::shared_ptr<bool>& alive) {
    size_t start = 0;
    for (size_t end; *alive && (end = in_.find('\n', start)) != std::string::npos; start = end + 1) {
      const std::string line = in_.substr(start, end - start);
      on_line_(line);
    }
    if (*alive) in_.erase(0, start);
  }

  static gboolean writable(gint, GIOCondition, gpointer data) {
    auto* self = static_cast<WindowChannel*>(data);
    self->write_source_ = 0;
    self->flush();
    return G_SOURCE_REMOVE;
  }

  void flush() {
    while (!out_.empty()) {
      const ssize_t n = ::send(fd_, out_.data(), out_.size(), MSG_NOSIGNAL);
      if (n > 0) {
        out_.erase(0, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        write_source_ = g_unix_fd_add(fd_, G_IO_OUT, writable, this);
        return;
      }
      // The peer is gone; the reading side reports it.
      out_.clear();
      return;
    }
  }

  int fd_;
  OnLine on_line_;
  std::function<void()> on_closed_;
  guint read_source_ = 0;
  guint write_source_ = 0;
  std::string in_;
  std::string out_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

namespace {

// `hide_to_tray` comes from a worker thread; the window process is reached only from the main
// thread.
class CallingProcessWindow final : public CallingWindow {
 public:
  explicit CallingProcessWindow(std::shared_ptr<WindowProcess*> window) : window_(std::move(window)) {}
  Result<void> hide() override {
    Result<void> outcome = Error{"the window no longer exists"};
    run_on_main_and_wait([&] {
      if (*window_ != nullptr) outcome = (*window_)->hide();
    });
    return outcome;
  }

 private:
  std::shared_ptr<WindowProcess*> window_;
};

json reply_message(long long id, const CommandReply& reply) {
  json message{{"op", "reply"}, {"id", id}, {"ok", reply.ok}};
  if (reply.ok) {
    message["json"] = reply.json;
  } else {
    message["message"] = reply.message;
  }
  return message;
}

// The id under which the launcher announced this start (a menu start, or a later start handed
// over by the session bus): the window that the start leads to must carry it, so that the
// desktop ends its busy cursor and lets the window take the focus.
std::string startup_id() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return {};
  const char* id = gdk_x11_display_get_startup_notification_id(display);
  return id != nullptr ? id : "";
}

// Holds its own reference (the user data) until the process has ended.
void reap(GObject* child, GAsyncResult* result, gpointer) {
  auto* process = G_SUBPROCESS(child);
  if (g_subprocess_wait_finish(process, result, nullptr)) {
    if (g_subprocess_get_if_signaled(process)) {
      write_diagnostic("Fenster: der Fensterprozess endete durch Signal " +
                       std::to_string(g_subprocess_get_term_sig(process)));
    } else if (g_subprocess_get_exit_status(process) != 0) {
      write_diagnostic("Fenster: der Fensterprozess endete mit Status " +
                       std::to_string(g_subprocess_get_exit_status(process)));
    }
  }
  g_object_unref(process);
}

}  // namespace

// --- the program's side -------------------------------------------------------------------

WindowProcess::WindowProcess(std::string label, int release_after_seconds,
                             const CommandDispatcher& dispatcher, Hooks hooks)
    : label_(std::move(label)),
      release_after_seconds_(release_after_seconds),
      dispatcher_(dispatcher),
      hooks_(std::move(hooks)),
      module_fd_(open_web_module()),
      self_(std::make_shared<WindowProcess*>(this)) {}

WindowProcess::~WindowProcess() {
  *self_ = nullptr;
  stop_release_timer();
  if (child_ != nullptr) g_object_unref(child_);
  if (module_fd_ >= 0) ::close(module_fd_);
}

Result<void> WindowProcess::start() {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    return Error{"socketpair: " + std::string(std::strerror(errno))};
  }
  GSubprocessLauncher* launcher = g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_NONE);
  g_subprocess_launcher_take_fd(launcher, pair[1], kWindowProcessFd);
  if (const int module = module_fd_ >= 0 ? ::fcntl(module_fd_, F_DUPFD_CLOEXEC, 0) : -1; module >= 0) {
    g_subprocess_launcher_take_fd(launcher, module, kWebModuleFd);
  }
  // This very program, even when an update has replaced its file since it started.
  const char* argv[] = {"/proc/self/exe", kWindowProcessSwitch, nullptr};
  GError* error = nullptr;
  GSubprocess* child = g_subprocess_launcher_spawnv(launcher, argv, &error);
  g_object_unref(launcher);  // closes our copy of the child's end
  if (child == nullptr) {
    ::close(pair[0]);
    Error failed{std::string("the window process cannot be started: ") + error->message};
    g_clear_error(&error);
    return failed;
  }
  g_subprocess_wait_async(child, nullptr, reap, g_object_ref(child));
  if (child_ != nullptr) g_object_unref(child_);
  child_ = child;
  ++generation_;
  channel_ = std::make_unique<WindowChannel>(
      pair[0],
      [this](const std::string& line) {
        try {
          received(line);
        } catch (const std::exception& e) {
          write_diagnostic(std::string("Fenster: ") + e.what());
        }
      },
      [this] { ended(); });
  return {};
}

void WindowProcess::end_window_process() {
  channel_.reset();
  stop_release_timer();
  if (child_ == nullptr) return;
  // It ends when it reads that the socket closed; one whose main loop hangs (in the web
  // engine, say) would otherwise keep its memory for good.
  g_timeout_add_seconds_full(
      G_PRIORITY_DEFAULT, kEndGraceSeconds,
      +[](gpointer data) -> gboolean {
        auto* child = G_SUBPROCESS(data);
        if (g_subprocess_get_identifier(child) != nullptr) g_subprocess_force_exit(child);
        return G_SOURCE_REMOVE;
      },
      child_, g_object_unref);
  child_ = nullptr;
}

void WindowProcess::send(const std::string& op) {
  if (channel_ != nullptr) channel_->send(json{{"op", op}});
}

void WindowProcess::received(const std::string& line) {
  const json message = json::parse(line, nullptr, false);
  if (!message.is_object() || !message.contains("op") || !message["op"].is_string()) {
    write_diagnostic("Fenster: unverständliche Nachricht des Fensterprozesses");
    return;
  }
  const std::string op = message["op"].get<std::string>();
  if (op == "call") {
    const auto id = message.value("id", json()).is_number_integer() ? message["id"].get<long long>() : -1;
    const auto& name = message.value("name", json());
    const auto& args = message.value("args", json());
    if (id < 0 || !name.is_string() || !args.is_string()) return;
    answer_call(id, name.get<std::string>(), args.get<std::string>());
  } else if (op == "close") {
    // Ending the window process is closing the window for good.
    if (!close_request_keeps_window()) end_window_process();
  }
}

bool WindowProcess::close_request_keeps_window() {
  try {
    return hooks_.on_close_request && hooks_.on_close_request(*this);
  } catch (const std::exception& e) {
    write_diagnostic(std::string("Fenster: ") + e.what());
    return true;  // keeping the window is the harmless outcome
  }
}

void WindowProcess::answer_call(long long id, const std::string& name, std::string args) {
  auto self = self_;
  const uint64_t generation = generation_;
  auto reply = [self, id, generation](CommandReply answer) {
    post_to_main([self, id, generation, answer = std::move(answer)] {
      WindowProcess* window = *self;
      // Asked by a window process that has gone since: a new one numbers its calls afresh,
      // and this answer is not for any of them.
      if (window != nullptr && window->channel_ != nullptr && window->generation_ == generation) {
        window->channel_->send(reply_message(id, answer));
      }
    });
  };
  try {
    if (dispatcher_ &&
        dispatcher_(name, std::move(args), std::make_shared<CallingProcessWindow>(self), reply))
      return;
    reply(CommandReply{.ok = false, .json = {}, .message = command_not_found(name)});
  } catch (const std::exception& e) {
    // No worker could be started, say: the page hears it instead of waiting for ever.
    reply(CommandReply{.ok = false, .json = {}, .message = e.what()});
  }
}

void WindowProcess::ended() {
  channel_.reset();
  stop_release_timer();
  if (child_ != nullptr) g_object_unref(child_);
  child_ = nullptr;
}

Result<void> WindowProcess::show() {
  stop_release_timer();
  if (channel_ == nullptr) {
    if (auto started = start(); !started) return started;
  }
  json message{{"op", "show"}};
  // Once only: a start-up id carries the time of its start, and a later show with an old one
  // would ask the window manager for the focus with a stale time.
  if (auto id = startup_id(); !id.empty() && id != last_startup_id_) {
    message["startup_id"] = id;
    last_startup_id_ = std::move(id);
  }
  channel_->send(message);
  return {};
}

Result<void> WindowProcess::unminimize() {
  send("unminimize");
  return {};
}

Result<void> WindowProcess::set_focus() {
  // The time of the click (on the tray's menu, say) that asked for the window: the window
  // manager gives the focus to a request as new as the user's last action, and the window
  // process has seen no event of its own.
  if (channel_ != nullptr) channel_->send(json{{"op", "focus"}, {"time", gtk_get_current_event_time()}});
  return {};
}

Result<void> WindowProcess::hide() {
  if (channel_ == nullptr) return {};
  send("hide");
  start_release_timer();
  return {};
}

void WindowProcess::stop_release_timer() {
  if (release_timer_ != 0) g_source_remove(release_timer_);
  release_timer_ = 0;
}

void WindowProcess::start_release_timer() {
  if (release_timer_ != 0) return;
  release_timer_ = g_timeout_add_seconds(
      static_cast<guint>(std::max(release_after_seconds_, 0)),
      +[](gpointer data) -> gboolean {
        auto* self = static_cast<WindowProcess*>(data);
        try {
          if (self->hooks_.page_busy && self->hooks_.page_busy()) return G_SOURCE_CONTINUE;
        } catch (const std::exception& e) {
          write_diagnostic(std::string("Fenster: ") + e.what());
          return G_SOURCE_CONTINUE;
        }
        self->release_timer_ = 0;
        // The window process ends when its socket closes, and its web engine with it.
        self->end_window_process();
        return G_SOURCE_REMOVE;
      },
      this);
}

// --- the window process -------------------------------------------------------------------

namespace {

[[noreturn]] void exit_window_process(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

// Started as /proc/self/exe, the process would be listed as "exe"; system monitors and
// `pkill -x` should find it under the program's name.
void name_this_process() {
  std::error_code ec;
  auto program = std::filesystem::read_symlink("/proc/self/exe", ec).filename().string();
  if (ec) return;
  if (const auto deleted = program.find(" (deleted)"); deleted != std::string::npos) program.resize(deleted);
  (void)::prctl(PR_SET_NAME, program.c_str());
}

// What the window process keeps for its life.
struct WindowSide {
  std::unique_ptr<WindowChannel> channel;
  std::unique_ptr<GtkShellWindow> window;
  std::map<long long, std::function<void(CommandReply)>> pending;
  long long next_id = 0;
};

// The window belongs to the program the user started, not to a helper: window managers and
// tools that find a program's windows by its process id (and "end this program" on a window
// that does not answer) must reach the program, whose end ends this process too.
void name_program_as_owner(GtkShellWindow& window, pid_t program_pid) {
  GdkWindow* surface = window.surface();
  if (surface == nullptr || !GDK_IS_X11_WINDOW(surface)) return;
  const gulong program = static_cast<gulong>(program_pid);
  gdk_property_change(surface, gdk_atom_intern_static_string("_NET_WM_PID"),
                      gdk_atom_intern_static_string("CARDINAL"), 32, GDK_PROP_MODE_REPLACE,
                      reinterpret_cast<const guchar*>(&program), 1);
}

void on_program_message(WindowSide& side, const std::string& line) {
  const json message = json::parse(line, nullptr, false);
  if (!message.is_object() || !message.contains("op") || !message["op"].is_string()) return;
  const std::string op = message["op"].get<std::string>();
  GtkShellWindow& window = *side.window;
  if (op == "show") {
    const auto& id = message.value("startup_id", json());
    GdkDisplay* display = gdk_display_get_default();
    if (id.is_string() && display != nullptr && GDK_IS_X11_DISPLAY(display)) {
      gdk_x11_display_set_startup_notification_id(display, id.get<std::string>().c_str());
    }
    (void)window.show();
  } else if (op == "hide") {
    (void)window.hide();
  } else if (op == "focus") {
    const auto& time = message.value("time", json());
    (void)window.set_focus(time.is_number_unsigned() ? time.get<guint32>() : GDK_CURRENT_TIME);
  } else if (op == "unminimize") {
    (void)window.unminimize();
  } else if (op == "reply") {
    const auto& id = message.value("id", json());
    if (!id.is_number_integer()) return;
    const auto found = side.pending.find(id.get<long long>());
    if (found == side.pending.end()) return;
    auto reply = std::move(found->second);
    side.pending.erase(found);
    CommandReply answer;
    answer.ok = message.value("ok", false);
    answer.json = message.value("json", std::string());
    answer.message = message.value("message", std::string());
    reply(std::move(answer));
  }
}

}  // namespace

void run_window_process(int fd) {
  // Killed with the program: a window whose program is gone could only mislead.
  (void)::prctl(PR_SET_PDEATHSIG, SIGKILL);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) {
    write_diagnostic(
        "Fenster: kein Verbindungskanal zum Programm (nur das Programm selbst startet den "
        "Fensterprozess)");
    exit_window_process(2);
  }
  // The web engine's processes must not hold the program's socket open.
  (void)::fcntl(fd, F_SETFD, FD_CLOEXEC);
  // Started by a program that died before the line above could tie this process to it: the
  // parent is then another (init, a session's reaper), not the socket's other end.
  ucred peer{};
  socklen_t peer_size = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &peer_size) != 0 || peer.pid != ::getppid()) {
    exit_window_process(0);
  }
  name_this_process();
  struct stat module {};
  if (::fstat(kWebModuleFd, &module) == 0 && S_ISREG(module.st_mode)) {
    (void)::fcntl(kWebModuleFd, F_SETFD, FD_CLOEXEC);
    use_web_module(kWebModuleFd);
  }

  mark_main_thread();
  prepare_display_environment(true);
  // A page drawn in software never hands its frames over as DMA-BUFs, yet WebKit probes for
  // them by setting up an EGL display (Mesa's software GL and LLVM) when the first view is
  // made: about a tenth of a second of the first show. Set here, not in the program, whose
  // environment the files and folders it opens would inherit.
  g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
  if (!gtk_init_check(nullptr, nullptr)) {
    write_diagnostic("Fenster: cannot open the display");
    exit_window_process(2);
  }
  auto context = build_app_context();
  if (!context) {
    write_diagnostic("Fenster: " + context.error());
    exit_window_process(2);
  }
  // What screen readers and task bars call the application, as in the program itself.
  g_set_application_name(context->metadata.product_name.c_str());
  GList* icons = load_window_icons(*context);

  // Never destroyed: GDK ends the process with exit() when the display goes, and the window's
  // destructor would then talk to a display that is gone.
  static WindowSide& side = *new WindowSide;
  static const CommandDispatcher dispatcher = [](const std::string& name, std::string args,
                                                 std::shared_ptr<CallingWindow>,
                                                 std::function<void(CommandReply)> reply) {
    const long long id = ++side.next_id;
    side.pending.emplace(id, std::move(reply));
    side.channel->send(json{{"op", "call"}, {"id", id}, {"name", name}, {"args", std::move(args)}});
    return true;
  };
  static const AppContext kept_context = std::move(context).value();
  auto window = GtkShellWindow::create(kept_context, icons, dispatcher,
                                       {.on_close_request =
                                            [](GtkShellWindow&) {
                                              side.channel->send(json{{"op", "close"}});
                                              return true;  // the program decides, and says so
                                            },
                                        .on_destroyed = [](GtkShellWindow&) { exit_window_process(0); },
                                        .on_view_close = {}});
  if (!window) {
    write_diagnostic("Fenster: " + window.error());
    exit_window_process(2);
  }
  side.window = std::move(window).value();
  name_program_as_owner(*side.window, peer.pid);
  // Read only now: what the program asked meanwhile waits in the socket for the window.
  side.channel = std::make_unique<WindowChannel>(
      fd,
      [](const std::string& line) {
        try {
          on_program_message(side, line);
        } catch (const std::exception& e) {
          write_diagnostic(std::string("Fenster: ") + e.what());
        }
      },
      [] { exit_window_process(0); });
  gtk_main();
  exit_window_process(0);
}

}  // namespace orbitfolio::platform
