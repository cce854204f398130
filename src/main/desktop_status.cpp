#include "main/desktop_status.hpp"

#include "common/build_config.hpp"
#include "main/failure_text.hpp"

namespace orbitfolio {
namespace {

// More copies than this in one look become one notice: a user who edited a whole folder
// offline should not get a stack of bubbles.
constexpr size_t kSingleConflictNotices = 3;

constexpr const char* kFailureNoticeId = "sync-status";

NoticeAction show_window_action() {
  return {NoticeAction::Kind::show_window, "Öffnen", ""};
}

DesktopNotice conflict_notice(uint64_t number, const ConflictCopy& copy) {
  return {"conflict-" + std::to_string(number), "Konfliktkopie angelegt",
          "„" + copy.logical_path +
              "“ wurde hier und in der Cloud geändert. Deine Fassung liegt jetzt unter " + copy.copy_path +
              ".",
          {{NoticeAction::Kind::open_file, "Öffnen", copy.copy_path},
           {NoticeAction::Kind::show_in_folder, "Im Ordner zeigen", copy.copy_path}}};
}

DesktopNotice conflicts_notice(uint64_t number, uint64_t count, const ConflictCopy& first) {
  return {"conflict-" + std::to_string(number), std::to_string(count) + " Konfliktkopien angelegt",
          "Deine Fassungen liegen jeweils neben der Datei aus der Cloud, zum Beispiel unter " +
              first.copy_path + ".",
          {show_window_action(), {NoticeAction::Kind::show_in_folder, "Im Ordner zeigen", first.copy_path}}};
}

}  // namespace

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
  return std::string(kProductName) + " – " + status.text;
}

StatusWatch::Update StatusWatch::observe(const SyncStatusDto& status, const SyncProgress::Conflicts& conflicts,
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
      update.notices.push_back({kFailureNoticeId, "Synchronisierung fehlgeschlagen", plain, {show_window_action()}});
    } else if (status.phase == "done" && failing_) {
      failing_ = false;
      failure_.clear();
      update.notices.push_back({kFailureNoticeId, "Synchronisierung läuft wieder",
                                "Der Abgleich mit der Cloud gelingt wieder.", {show_window_action()}});
    }
  }
  return update;
}

}  // namespace orbitfolio
