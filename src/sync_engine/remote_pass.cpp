// The first half of a run: the service's change feed applied to the folder and the index.

#include <algorithm>
#include <system_error>

#include "common/clock.hpp"
#include "common/diagnostics.hpp"
#include "sync_engine/conflict.hpp"
#include "sync_engine/paths.hpp"
#include "sync_engine/sync_engine.hpp"

namespace orbitfolio {

namespace {

namespace fs = std::filesystem;

// Content that the index does not know as synced: never the index's own version of the file.
bool holds_unsynced_content(const fs::path& file, const std::optional<IndexEntry>& row) {
  auto digest = file_sha1(file);
  const std::string local = digest ? *digest : std::string();
  return !row || row->etag != local;
}

// Removes a file the service deleted, unless it holds local changes that were never synced:
// those stay and, with their index row gone, go up again as new files.
void remove_unless_unsynced(const fs::path& file, const std::string& logical, CacheIndex& index) {
  auto row = index.get(logical);
  std::error_code ec;
  if (row && !holds_unsynced_content(file, *row)) fs::remove(file, ec);
  (void)index.remove(logical);
}

// A directory deleted on the service: everything below it that is synced goes, the rest stays.
void remove_synced_tree(const fs::path& dir, const std::string& logical, CacheIndex& index) {
  std::error_code ec;
  std::vector<fs::directory_entry> children;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) children.push_back(*it);
  for (const auto& child : children) {
    const std::string child_logical = logical + "/" + child.path().filename().string();
    const auto status = child.symlink_status(ec);
    if (ec) continue;
    if (fs::is_directory(status)) {
      remove_synced_tree(child.path(), child_logical, index);
    } else {
      remove_unless_unsynced(child.path(), child_logical, index);
    }
  }
  fs::remove(dir, ec);  // fails, as it should, when something was kept inside
}

}  // namespace

Result<void> SyncEngine::apply_remote_change(ApiClient& api, CacheIndex& index, const ChangeEntry& entry) {
  const std::string logical = logical_path(entry);
  const auto local = local_path(config_.local_folder, logical);
  if (!local || runs_through_link(config_.local_folder, logical)) {
    return Error{"Pfad führt aus dem Sync-Ordner hinaus: " + logical};
  }
  std::error_code ec;

  if (entry.deleted_at) {
    const auto status = fs::symlink_status(*local, ec);
    if (!ec && fs::is_directory(status)) {
      remove_synced_tree(*local, logical, index);
    } else if (!ec && fs::is_symlink(status)) {
      fs::remove(*local, ec);  // the link itself, never what it points to
    } else if (!ec && fs::exists(status)) {
      remove_unless_unsynced(*local, logical, index);
    }
    (void)index.remove(logical);
    return {};
  }

  if (entry.is_dir) {
    fs::create_directories(*local, ec);
    return {};
  }

  auto row = index.get(logical);
  if (!row) return Error{row.error()};
  std::optional<std::string> tag;
  if (*row && !(*row)->etag.empty()) tag = (*row)->etag;

  auto fetched = api.fetch(logical, *local, tag);
  if (!fetched) {
    const std::string& text = fetched.error();
    // Only the service's own answer counts: a transport error names the URL, whose port or
    // path may hold the same digits, and must come again instead of being skipped.
    if (text.starts_with("download failed: 404 ")) {
      write_diagnostic("Datei nicht auf Server, überspringe: " + logical);
      (void)index.remove(logical);
      ++progress_->skipped;
      return {};
    }
    if (text.starts_with("download failed: 403 ")) {
      write_diagnostic("Keine Berechtigung: " + logical);
      ++progress_->skipped;
      return {};
    }
    return Error{text};
  }
  if (std::holds_alternative<NotModified>(*fetched)) return {};
  auto& file = std::get<FetchedFile>(*fetched);

  // A local file that is neither the last synced version nor the incoming one holds work the
  // service has never seen: keep it beside the new version instead of writing over it.
  const auto status = fs::symlink_status(*local, ec);
  if (!ec && fs::is_regular_file(status)) {
    auto digest = file_sha1(*local);
    const std::string local_digest = digest ? *digest : std::string();
    const bool synced = *row && (*row)->etag == local_digest;
    if (!synced && local_digest != file.sha1()) {
      auto kept = keep_as_conflict_copy(*local, Clock::now_unix());
      if (!kept) return Error{kept.error()};
    }
  }
  if (auto committed = file.commit(); !committed) return Error{committed.error()};
  // Taken at once: a write that slips in before it is only found by the next run's walk.
  const auto stamp = file.etag() == file.sha1() ? file_stamp(*local) : std::nullopt;

  const int64_t size = std::max<int64_t>(entry.size.value_or(0), 0);
  progress_->bytes += static_cast<uint64_t>(size);
  const int64_t now = Clock::now_unix();
  if (auto written = index.upsert(IndexEntry{logical, file.etag(), entry.revision, size, now, now, false});
      !written) {
    return written;
  }
  if (stamp) written_this_run_.insert_or_assign(logical, *stamp);
  return {};
}

bool SyncEngine::remote_pass(ApiClient& api, CacheIndex& index, const ChangesResponse& feed,
                             Result<void>& outcome) {
  bool clean = true;
  for (const auto& entry : feed.changes) {
    if (progress_->cancel_requested) {
      outcome = Error{kCancelledMessage};
      return false;
    }
    const std::string logical = logical_path(entry);
    progress_->set_current(logical);
    if (auto applied = apply_remote_change(api, index, entry); !applied) {
      write_diagnostic("apply_remote_change Fehler (" + logical + "): " + applied.error());
      ++progress_->errors;
      failed_this_run_.insert(logical);
      clean = false;
    }
    ++progress_->processed;
  }
  outcome = {};
  return clean;
}

}  // namespace orbitfolio
