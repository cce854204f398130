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

// A running run: syncing with "Synchronisiere … {processed} / {total}"; after a failed run:
// error with "Fehler: {message}"; after a successful one: normal with "Synchronisiert".
TrayStatus tray_status(const SyncStatusDto& status);

// "Orbitfolio Cloud Sync – {text}" with the text cut to kShownNameChars, or the product name
// alone for an empty text.
std::string tray_title(const TrayStatus& status);

// A desktop notification. A later one with the same id replaces the earlier one on screen.
// Title and body are plain text (names in the body relative to the sync folder and cut to
// kShownNameChars); the shell escapes them for a notification server that reads markup.
struct DesktopNotice {
  std::string id;
  std::string title;
  std::string body;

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

  // One look at the record and the conflict copies taken from it since the last look.
  Update observe(const SyncStatusDto& status, const SyncProgress::Conflicts& conflicts);

 private:
  std::optional<TrayStatus> shown_;
  bool failing_ = false;
  std::string failure_;  // the error last notified while failing_
  uint64_t conflict_notices_ = 0;
};

}  // namespace orbitfolio
