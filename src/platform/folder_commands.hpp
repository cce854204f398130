#pragma once

// The two page calls that belong to the desktop rather than to the core: picking a folder with
// the desktop's own chooser, and showing the sync folder in the file manager. The bridge answers
// them itself, under the same rule as every call (only our own page may make them). Main thread
// only; `reply` is called exactly once, on the main thread.

#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "main/commands.hpp"
#include "platform/shell.hpp"

namespace orbitfolio::platform {

inline constexpr std::string_view kChooseFolderCommand = "choose_folder";
inline constexpr std::string_view kOpenFolderCommand = "open_folder";
inline constexpr std::string_view kOpenFileCommand = "open_file";
inline constexpr std::string_view kShowInFolderCommand = "show_in_folder";

// Opens the folder chooser over `parent` and returns at once; the page's call stays open while
// the user chooses. The argument object may name "current", the folder now in the field: the
// chooser starts in it, or in its nearest existing parent. Answers the chosen folder's
// absolute path as a JSON string, or null when the user cancels. One chooser at a time: a
// second call while one is open is refused.
void choose_folder(GtkWidget* parent, const std::string& args_json, std::function<void(CommandReply)> reply);

// Asks the core for the configured sync folder (through `dispatcher`'s get_config, so the
// page cannot name another folder) and opens it with the desktop's default handler for
// folders. Answers null once the handler was started, else a German message.
void open_sync_folder(const CommandDispatcher& dispatcher, std::shared_ptr<CallingWindow> window,
                      std::function<void(CommandReply)> reply);

// A file of the activity list (a conflict copy): {"path": local path}. Only a regular file
// inside the configured sync folder is taken, so the page cannot have any other file opened.
// `reveal` shows it selected in the file manager, else it opens with its default application.
// Answers null once handed over, else a German message.
void open_synced_file(const CommandDispatcher& dispatcher, std::shared_ptr<CallingWindow> window,
                      const std::string& args_json, bool reveal, std::function<void(CommandReply)> reply);

}  // namespace orbitfolio::platform
