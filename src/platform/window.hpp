#pragma once

// The window "main" with its web view, built from the window description. Main thread only.

#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <string>

#include "platform/shell.hpp"

namespace orbitfolio::platform {

class GtkShellWindow final : public Window {
 public:
  struct Hooks {
    // A close request; returns whether the window stays.
    std::function<bool(GtkShellWindow&)> on_close_request;
    // The window is gone.
    std::function<void(GtkShellWindow&)> on_destroyed;
    // The page asked to close the view (window.close(), or WebDriver ending its session).
    std::function<void()> on_view_close;
    // Asked before the page of a hidden window is released; true keeps it for another while.
    std::function<bool()> page_busy;
  };

  // Creates the window hidden (or shown, as described). The web view, with the bridge, the
  // start page on our scheme and a web context of its own, is made whenever the window is
  // shown without one, and released with its web engine processes once the window has been
  // hidden for the described while: a program that sits in the tray needs no web engine. Under
  // automation the view is made at once and kept, since WebDriver asks for it at any time.
  // `context` and `dispatcher` must outlive the window. The window stays alive until the
  // process ends unless a close request is let through.
  static Result<std::unique_ptr<GtkShellWindow>> create(const AppContext& context, GList* icons,
                                                        const CommandDispatcher& dispatcher, Hooks hooks);
  ~GtkShellWindow() override;

  const std::string& label() const override { return label_; }
  Result<void> show() override;
  Result<void> unminimize() override;
  Result<void> set_focus() override;
  Result<void> hide() override;

 private:
  GtkShellWindow(const AppContext& context, const CommandDispatcher& dispatcher, Hooks hooks)
      : label_(context.window.label), context_(context), dispatcher_(dispatcher), hooks_(std::move(hooks)) {}
  Result<void> alive() const;
  Result<void> make_view();
  void release_view();
  void shown();
  void hidden();

  std::string label_;
  const AppContext& context_;
  const CommandDispatcher& dispatcher_;
  Hooks hooks_;
  GtkWidget* window_ = nullptr;
  GtkWidget* view_ = nullptr;  // nullptr while the page is released
  GObject* web_ = nullptr;     // the view's own web context, released with it
  guint release_timer_ = 0;
};

}  // namespace orbitfolio::platform
