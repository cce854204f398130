#include "main/desktop_status.hpp"

#include "common/build_config.hpp"

namespace orbitfolio {
namespace {

// More copies than this in one look become one notice: a user who edited a whole folder
// offline should not get a stack of bubbles.
constexpr size_t kSingleConflictNotices = 3;

constexpr const char* kFailureNoticeId = "sync-status";

DesktopNotice conflict_notice(uint64_t number, const ConflictCopy& copy) {
  return {"conflict-" + std::to_string(number), "Konfliktkopie angelegt",
          "„" + copy.logical_path +
              "“ wurde hier und in der Cloud geändert. Ihre Fassung liegt jetzt unter " + copy.copy_path +
              "."};
}

DesktopNotice conflicts_notice(uint64_t number, uint64_t count, const ConflictCopy& first) {
  return {"conflict-" + std::to_string(number), std::to_string(count) + " Konfliktkopien angelegt",
          "Ihre Fassungen liegen jeweils neben der Datei aus der Cloud, zum Beispiel unter " +
              first.copy_path + "."};
}

}  // namespace

TrayStatus tray_status(const SyncStatusDto& status) {
  if (status.running) {
    return {TrayLook::syncing,
            "Synchronisiere … " + std::to_string(status.processed) + " / " + std::to_string(status.total)};
  }
  if (status.phase == "error") return {TrayLook::error, "Fehler: " + status.message};
  if (status.phase == "done") return {TrayLook::normal, "Synchronisiert"};
  if (status.phase == "cancelled") return {TrayLook::normal, "Synchronisierung abgebrochen"};
  return {TrayLook::normal, ""};
}

std::string tray_title(const TrayStatus& status) {
  if (status.text.empty()) return kProductName;
  return std::string(kProductName) + " – " + status.text;
}

StatusWatch::Update StatusWatch::observe(const SyncStatusDto& status,
                                         const SyncProgress::Conflicts& conflicts) {
  Update update;

  // A run that starts between reading the phase and the message shows "error" with the
  // message already cleared; the next look sees the new run.
  const bool torn = !status.running && status.phase == "error" && status.message.empty();
  if (!torn) {
    TrayStatus now = tray_status(status);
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
  if (!status.running && !torn) {
    if (status.phase == "error" && (!failing_ || status.message != failure_)) {
      failing_ = true;
      failure_ = status.message;
      update.notices.push_back({kFailureNoticeId, "Synchronisierung fehlgeschlagen", status.message});
    } else if (status.phase == "done" && failing_) {
      failing_ = false;
      failure_.clear();
      update.notices.push_back(
          {kFailureNoticeId, "Synchronisierung läuft wieder", "Der Abgleich mit der Cloud gelingt wieder."});
    }
  }
  return update;
}

}  // namespace orbitfolio
