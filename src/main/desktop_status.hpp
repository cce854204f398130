#pragma once

// What the desktop program tells the user between clicks: the tray's look and text, and the
// desktop notifications, both derived from the shared progress record for every run, whoever
// started it. No GTK here: the desktop shell polls the record, feeds each look to
// StatusWatch and carries out what it answers.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sync_engine/progress.hpp"

namespace orbitfolio {

// Names (and the tray's text) longer than this are shown cut in the middle: a name of a
// thousand characters must not push the rest of a notice or the panel off the screen.
inline constexpr size_t kShownNameChars = 80;

// The text itself when it has at most `max_chars` code points; else its beginning and its end
// joined by "…", `max_chars` code points in all, the end one longer than the beginning. Never
// splits a UTF-8 sequence.
std::string shorten_middle(std::string_view text, size_t max_chars);

// The three tray images, all drawn from the application icon; `normal` is that icon itself.
enum class TrayLook { normal, syncing, error };

struct TrayStatus {
  TrayLook look = TrayLook::normal;
  // German state for the indicator's title and accessible description; empty before the first
  // run, when there is no state to tell yet.
  std::string text;

  bool operator==(const TrayStatus&) const = default;
};

// What the record does not know: whether anyone is signed in, and whether the service can be
// reached at all.
struct Surroundings {
  bool signed_in = true;
  bool offline = false;
};

// A running run: syncing with "Synchronisiere … {processed} / {total}". Otherwise signed out:
// "Nicht angemeldet"; offline: "Offline – Änderungen werden später übertragen" (no error: the
// changes wait); after a failed run: error with the failure in plain words
// (plain_sync_failure); after a successful one: normal with "Synchronisiert".
TrayStatus tray_status(const SyncStatusDto& status, const Surroundings& around = {});

// "Orbitfolio Cloud Sync – {text}" with the text cut to kShownNameChars, or the product name
// alone for an empty text.
std::string tray_title(const TrayStatus& status);

// A labelled button on a notification. Notification daemons that show no button for the
// default action (Xfce's) still show these.
struct NoticeAction {
  enum class Kind { show_window, open_file, show_in_folder };
  Kind kind = Kind::show_window;
  std::string label;
  std::string path;  // the local file, for open_file and show_in_folder

  bool operator==(const NoticeAction&) const = default;
};

// A desktop notification. A later one with the same id replaces the earlier one on screen.
// Title and body are plain text (names in the body relative to the sync folder and cut to
// kShownNameChars); the shell escapes them for a notification server that reads markup.
// A click on the bubble itself shows the window.
struct DesktopNotice {
  std::string id;
  std::string title;
  std::string body;
  std::vector<NoticeAction> actions;

  bool operator==(const DesktopNotice&) const = default;
};

// Remembers what the user has already been told, so that a run failing every 30 s with the
// same error notifies once, and the first good run after failures notifies the recovery.
class StatusWatch {
 public:
  struct Update {
    std::optional<TrayStatus> tray;  // set only when the tray must change
    std::vector<DesktopNotice> notices;
  };

  // One look at the record and the conflict copies taken from it since the last look. Offline
  // or signed out, a failed run is no news: nothing is notified.
  Update observe(const SyncStatusDto& status, const SyncProgress::Conflicts& conflicts,
                 const Surroundings& around = {});

  // The background loop's fallback from its folder watcher to full walks
  // (SyncProgress::watch_fallback, empty while it watches): one notice per reason for the
  // life of the program, none while signed out.
  std::optional<DesktopNotice> observe_watch_fallback(const std::string& reason, bool signed_in);

 private:
  std::optional<TrayStatus> shown_;
  bool failing_ = false;
  std::string failure_;  // the plain sentence last notified while failing_
  uint64_t conflict_notices_ = 0;
  std::string watch_fallback_;  // the reason last notified
};

}  // namespace orbitfolio
