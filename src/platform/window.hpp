#pragma once

// The window "main" with its web view, built from the window description. Main thread only.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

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
  };

  // Creates the window hidden (or shown, as described) with its web view, the bridge and the
  // start page on our scheme. The window stays alive until the process ends unless a close
  // request is let through.
  static Result<std::unique_ptr<GtkShellWindow>> create(const AppContext& context, GdkPixbuf* icon,
                                                        const CommandDispatcher& dispatcher, Hooks hooks);
  ~GtkShellWindow() override;

  const std::string& label() const override { return label_; }
  Result<void> show() override;
  Result<void> unminimize() override;
  Result<void> set_focus() override;
  Result<void> hide() override;

  WebKitWebView* view() const { return view_; }

 private:
  GtkShellWindow(std::string label, Hooks hooks) : label_(std::move(label)), hooks_(std::move(hooks)) {}
  Result<void> alive() const;

  std::string label_;
  Hooks hooks_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
};

}  // namespace orbitfolio::platform
