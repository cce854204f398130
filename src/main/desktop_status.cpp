#include "main/desktop_status.hpp"

#include "common/build_config.hpp"
#include "main/failure_text.hpp"

namespace orbitfolio {
namespace {

// More copies than this in one look become one notice: a user who edited a whole folder
// offline should not get a stack of bubbles.
constexpr size_t kSingleConflictNotices = 3;

constexpr const char* kFailureNoticeId = "sync-status";
constexpr const char* kWatchNoticeId = "folder-watch";

// Where the copy lies, relative to the sync folder like the file's own name: the copy is made
// beside the file, so it is the file's directory and the copy's name.
std::string copy_in_folder(const ConflictCopy& copy) {
  const auto slash = copy.logical_path.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : copy.logical_path.substr(0, slash + 1);
  const auto name_start = copy.copy_path.rfind('/');
  return dir + (name_start == std::string::npos ? copy.copy_path : copy.copy_path.substr(name_start + 1));
}

NoticeAction show_window_action() {
  return {NoticeAction::Kind::show_window, "Öffnen", ""};
}

DesktopNotice conflict_notice(uint64_t number, const ConflictCopy& copy) {
  return {"conflict-" + std::to_string(number),
          "Konfliktkopie angelegt",
          "„" + shorten_middle(copy.logical_path, kShownNameChars) +
              "“ wurde hier und in der Cloud geändert. Deine Fassung liegt jetzt unter " +
              shorten_middle(copy_in_folder(copy), kShownNameChars) + ".",
          {{NoticeAction::Kind::open_file, "Öffnen", copy.copy_path},
           {NoticeAction::Kind::show_in_folder, "Im Ordner zeigen", copy.copy_path}}};
}

DesktopNotice conflicts_notice(uint64_t number, uint64_t count, const ConflictCopy& first) {
  return {"conflict-" + std::to_string(number),
          std::to_string(count) + " Konfliktkopien angelegt",
          "Deine Fassungen liegen jeweils neben der Datei aus der Cloud, zum Beispiel unter " +
              shorten_middle(copy_in_folder(first), kShownNameChars) + ".",
          {show_window_action(), {NoticeAction::Kind::show_in_folder, "Im Ordner zeigen", first.copy_path}}};
}

// Code points of a UTF-8 text; a byte that starts none (a continuation byte) is not counted.
size_t code_points(std::string_view text) {
  size_t n = 0;
  for (const char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// Byte offset of code point `index`, or the text's size past its end.
size_t offset_of(std::string_view text, size_t index) {
  size_t seen = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (seen++ == index) return i;
  }
  return text.size();
}

}  // namespace

std::string shorten_middle(std::string_view text, size_t max_chars) {
  const size_t length = code_points(text);
  if (length <= max_chars || max_chars < 3) return std::string(text);
  // The end keeps one more: a file's name and extension say more than the folders before it.
  const size_t head = (max_chars - 1) / 2;
  const size_t tail = max_chars - 1 - head;
  return std::string(text.substr(0, offset_of(text, head))) + "…" +
         std::string(text.substr(offset_of(text, length - tail)));
}

TrayStatus tray_status(const SyncStatusDto& status, const Surroundings& around) {
  if (status.running) {
    return {TrayLook::syncing,
            "Synchronisiere … " + std::to_string(status.processed) + " / " + std::to_string(status.total)};
  }
  // Neither is the last run's fault, and neither must read as "Synchronisiert".
  if (!around.signed_in) return {TrayLook::normal, "Nicht angemeldet"};
  if (around.offline) return {TrayLook::normal, "Offline – Änderungen werden später übertragen"};
  if (status.phase == "error") return {TrayLook::error, plain_sync_failure(status.message)};
  if (status.phase == "done") return {TrayLook::normal, "Synchronisiert"};
  if (status.phase == "cancelled") return {TrayLook::normal, "Synchronisierung abgebrochen"};
  return {TrayLook::normal, ""};
}

std::string tray_title(const TrayStatus& status) {
  if (status.text.empty()) return kProductName;
  return std::string(kProductName) + " – " + shorten_middle(status.text, kShownNameChars);
}

StatusWatch::Update StatusWatch::observe(const SyncStatusDto& status,
                                         const SyncProgress::Conflicts& conflicts,
                                         const Surroundings& around) {
  Update update;

  // A run that starts between reading the phase and the message shows "error" with the
  // message already cleared; the next look sees the new run.
  const bool torn = !status.running && status.phase == "error" && status.message.empty();
  if (!torn) {
    TrayStatus now = tray_status(status, around);
    if (now != shown_) {
      shown_ = now;
      update.tray = std::move(now);
    }
  }

  const uint64_t count = conflicts.copies.size() + conflicts.not_listed;
  if (count > kSingleConflictNotices && !conflicts.copies.empty()) {
    update.notices.push_back(conflicts_notice(++conflict_notices_, count, conflicts.copies.front()));
  } else {
    for (const auto& copy : conflicts.copies)
      update.notices.push_back(conflict_notice(++conflict_notices_, copy));
  }

  // Only a finished run says whether runs fail; the running flag is cleared last, so phase and
  // message are final once it reads false.
  // The same kind of failure with another detail (the next feed position in the address) is
  // the same news.
  const bool quiet = around.offline || !around.signed_in;
  if (!status.running && !torn && !quiet) {
    const std::string plain = status.phase == "error" ? plain_sync_failure(status.message) : "";
    if (status.phase == "error" && (!failing_ || plain != failure_)) {
      failing_ = true;
      failure_ = plain;
      update.notices.push_back(
          {kFailureNoticeId, "Synchronisierung fehlgeschlagen", plain, {show_window_action()}});
    } else if (status.phase == "done" && failing_) {
      failing_ = false;
      failure_.clear();
      update.notices.push_back({kFailureNoticeId,
                                "Synchronisierung läuft wieder",
                                "Der Abgleich mit der Cloud gelingt wieder.",
                                {show_window_action()}});
    }
  }
  return update;
}

std::optional<DesktopNotice> StatusWatch::observe_watch_fallback(const std::string& reason, bool signed_in) {
  if (!signed_in || reason.empty() || reason == watch_fallback_) return std::nullopt;
  watch_fallback_ = reason;
  return DesktopNotice{kWatchNoticeId, "Ordnerüberwachung eingeschränkt", reason, {show_window_action()}};
}

}  // namespace orbitfolio
