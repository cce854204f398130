// The first half of a run: the service's change feed applied to the folder and the index.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <deque>
#include <system_error>

#include "common/clock.hpp"
#include "common/diagnostics.hpp"
#include "common/file_stamp.hpp"
#include "common/os_error.hpp"
#include "sync_engine/conflict.hpp"
#include "sync_engine/content_check.hpp"
#include "sync_engine/paths.hpp"
#include "sync_engine/sync_engine.hpp"

namespace orbitfolio {

namespace {

namespace fs = std::filesystem;

// Whether a local file whose content has this digest holds the version last synced: the
// digest equals the row's tag, or the digest of what the last download wrote or upload sent,
// for services whose tags are empty, weak or no digests.
Result<bool> holds_synced_content(SyncEngine::Run& run, const std::string& logical, const std::string& digest,
                                  const std::optional<IndexEntry>& row) {
  if (!row) return false;
  if (row->etag == digest) return true;
  auto synced = run.index.get_synced_digest(logical);
  if (!synced) return Error{synced.error()};
  return *synced == digest;
}

// Removes one entry (a file, a link itself, or an empty directory with AT_REMOVEDIR) through
// its directory, reached from the folder without following a link: a directory swapped for a
// link meanwhile makes the removal fail instead of reaching outside. Failures leave the entry.
// `read`: for a file, the stamp it had when it was judged synced; a file written to since is
// kept (its row goes, so it goes up again as a new file).
void remove_beneath(const SyncRoot& root, const std::string& logical, int flags = 0,
                    const std::optional<FileStamp>& read = std::nullopt) {
  auto dir = root.parent_of(logical, false);
  if (!dir) return;
  const std::string name(last_component(logical));
  if (flags == 0 && read) {
    struct stat st {};
    if (::fstatat(dir->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (written_between(read, stamp_of(st))) return;
  }
  if (::unlinkat(dir->get(), name.c_str(), flags) == 0) root.mark_changed();
}

// Removes a file the service deleted, unless it holds local changes that were never synced:
// those stay and, with their index row gone, go up again as new files. The file is read now,
// whatever its stamp says: what is removed must be what was judged.
Result<void> remove_unless_unsynced(SyncEngine::Run& run, const fs::path& file, const std::string& logical) {
  auto row = run.index.get(logical);
  if (!row) return Error{row.error()};
  // A file never synced is unsynced work by definition, and excluded files are never removed;
  // neither is read.
  if (*row && !run.excluded.excludes(logical, false)) {
    auto hashed = run.content.read_now(logical, file, [&file] { return FileReader::open(file); });
    if (!hashed) return Error{hashed.error()};
    auto synced = holds_synced_content(run, logical, hashed->sha1, *row);
    if (!synced) return Error{synced.error()};
    if (*synced && hashed->stamp) {
      // The row goes to disk before the file goes: a row left behind by a run killed in between
      // would claim a synced file that the user removed, and it would never come back.
      if (auto removed = run.index.remove(logical); !removed) return removed;
      if (auto committed = run.index.commit(); !committed) return committed;
      remove_beneath(run.root, logical, 0, hashed->stamp);
      return {};
    }
  }
  return run.index.remove(logical);
}

// A directory deleted on the service: everything below it that is synced goes, the rest stays.
Result<void> remove_synced_tree(SyncEngine::Run& run, const fs::path& dir, const std::string& logical) {
  std::error_code ec;
  std::vector<fs::directory_entry> children;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) children.push_back(*it);
  for (const auto& child : children) {
    const std::string child_logical = logical + "/" + child.path().filename().string();
    const auto status = child.symlink_status(ec);
    if (ec) continue;
    auto removed = fs::is_directory(status) ? remove_synced_tree(run, child.path(), child_logical)
                                            : remove_unless_unsynced(run, child.path(), child_logical);
    if (!removed) return removed;
  }
  remove_beneath(run.root, logical, AT_REMOVEDIR);  // fails, as it should, when something was kept inside
  return {};
}

// What to do with the local file an incoming version replaces, judged from a reading taken
// now: a file that holds neither the last synced version nor the incoming one holds work the
// service has never seen and is kept beside the new version; a damaged one (untouched since its
// synced stamp, yet other content) only if it holds bytes of its own; a synced one only if it is
// written to before the swap.
struct Judged {
  Displaced rule = Displaced::kKeepIfWritten;
  std::optional<FileStamp> read;
};
Result<Judged> judge_replaced_file(SyncEngine::Run& run, const std::string& logical, const fs::path& local,
                                   const std::optional<IndexEntry>& row, const std::string& incoming) {
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(local, ec))) return Judged{};
  auto recorded = run.index.get_stamp(logical);  // before the reading replaces it
  if (!recorded) return Error{recorded.error()};
  auto hashed = run.content.read_now(logical, local, [&local] { return FileReader::open(local); });
  if (!hashed) return Error{hashed.error()};
  auto synced = holds_synced_content(run, logical, hashed->sha1, row);
  if (!synced) return Error{synced.error()};
  if (*synced || hashed->sha1 == incoming) return Judged{Displaced::kKeepIfWritten, hashed->stamp};
  const bool damaged =
      *recorded && hashed->stamp &&
      run.content.damaged_since(**recorded, *hashed->stamp, [&local] { return FileReader::open(local); });
  return Judged{damaged ? Displaced::kKeepIfOwnBytes : Displaced::kKeep, hashed->stamp};
}

// Where an entry's path lies in the folder, refused when it leads out of it (through "..", a
// link) or is too deep to be reached by its path.
Result<fs::path> place_in_folder(std::string_view folder, const std::string& logical) {
  const auto local = local_path(folder, logical);
  if (!local || runs_through_link(folder, logical)) {
    return Error{"Pfad führt aus dem Sync-Ordner hinaus: " + logical};
  }
  // Written relative to the folder, a deeper path would succeed, yet no program (the walk of
  // the next run included) could reach the file by its path.
  if (local->native().size() >= PATH_MAX) return Error{os_error_message(ENAMETOOLONG)};
  return *local;
}

}  // namespace

Result<void> SyncEngine::apply_remote_change(Run& run, const ChangeEntry& entry,
                                             std::optional<uint64_t> ahead) {
  const std::string logical = logical_path(entry);
  const auto local = place_in_folder(config_.local_folder, logical);
  if (!local) return Error{local.error()};
  std::error_code ec;

  if (entry.deleted_at) {
    const auto status = fs::symlink_status(*local, ec);
    if (!ec && fs::is_directory(status)) {
      if (auto removed = remove_synced_tree(run, *local, logical); !removed) return removed;
    } else if (!ec && fs::is_symlink(status)) {
      remove_beneath(run.root, logical);  // the link itself, never what it points to
    } else if (!ec && fs::exists(status)) {
      return remove_unless_unsynced(run, *local, logical);  // drops the rows itself
    }
    return run.index.remove(logical);
  }

  if (entry.is_dir) {
    // A directory that is already there (itself, not a link: every component above it was
    // just checked) needs nothing; opening it component by component cost three opens and
    // four closes per entry, most of a feed of directories.
    if (fs::is_directory(fs::symlink_status(*local, ec))) return {};
    auto made = run.root.parent_of(logical + "/", true);
    return made ? Result<void>{} : Result<void>{Error{made.error()}};
  }
  // A folder the feed announced earlier under this name, left empty, gives way to the file;
  // the rename below could never replace it and the entry would fail for good.
  auto status = fs::symlink_status(*local, ec);
  if (fs::is_directory(status) && fs::is_empty(*local, ec)) {
    remove_beneath(run.root, logical, AT_REMOVEDIR);
    status = fs::symlink_status(*local, ec);
  }

  auto row = run.index.get(logical);
  if (!row) return Error{row.error()};
  const bool present = fs::exists(status);
  // The entry for our own upload (a row an upload wrote has revision 0) is no reason to fetch a
  // file that the user removed since: a local deletion stays local. A row a download wrote
  // fetches as before: a run killed after removing the file for an old deletion, before its
  // row was committed, leaves such a row behind for a file the user never removed.
  if (!present && *row && (*row)->revision == 0 && entry.etag && !entry.etag->empty() &&
      *entry.etag == (*row)->etag) {
    return {};
  }
  // Without the file here, "not modified" would leave it missing for good (an old deletion read
  // again after it was synced, say): the service's version is fetched whole.
  std::optional<std::string> tag;
  if (*row && !(*row)->etag.empty() && present) tag = (*row)->etag;

  // The directory is opened now, without following links, and the body lands in it
  // whatever happens to the path while the download waits for the service.
  auto dir = run.root.parent_of(logical, true);
  if (!dir) return Error{dir.error()};
  auto fetched = fetch_body(
      run, logical, DownloadTarget{dir->get(), std::string(last_component(logical)), *local}, tag, ahead);
  if (!fetched) {
    const std::string& text = fetched.error();
    // Only the service's own answer counts: a transport error names the URL, whose port or
    // path may hold the same digits, and must come again instead of being skipped.
    if (text.starts_with("download failed: 404 ")) {
      write_diagnostic("Datei nicht auf Server, überspringe: " + logical);
      (void)run.index.remove(logical);
      ++progress_->skipped;
      return {};
    }
    if (text.starts_with("download failed: 403 ")) {
      write_diagnostic("Keine Berechtigung: " + logical);
      ++progress_->skipped;
      progress_->add_activity(Activity::Kind::ignored, logical);
      return {};
    }
    return Error{text};
  }
  if (std::holds_alternative<NotModified>(*fetched)) return {};
  auto& file = std::get<FetchedFile>(*fetched);

  auto judged = judge_replaced_file(run, logical, *local, *row, file.sha1());
  if (!judged) return Error{judged.error()};
  mark_before_own_write();
  auto kept = put_in_place(file, judged->rule, judged->read, Clock::now_unix());
  if (!kept) return Error{kept.error()};
  run.root.mark_changed();
  if (*kept) progress_->add_conflict(logical, (*kept)->string());
  auto recorded = run.content.record_written(logical, *local, file.sha1());
  if (!recorded) return Error{recorded.error()};
  if (auto noted =
          run.index.record_synced_version(logical, file.sha1(), *recorded ? (*recorded)->mtime_ns : 0);
      !noted) {
    return noted;
  }

  const int64_t size = std::max<int64_t>(entry.size.value_or(0), 0);
  progress_->bytes += static_cast<uint64_t>(size);
  progress_->add_activity(Activity::Kind::downloaded, logical);
  const int64_t now = Clock::now_unix();
  return run.index.upsert(IndexEntry{logical, file.etag(), entry.revision, size, now, now, false});
}

namespace {

// An entry read from the feed before its turn, with the ticket of its body when that is being
// fetched ahead.
struct Upcoming {
  ChangeEntry entry;
  std::optional<uint64_t> ticket;
};

}  // namespace

bool SyncEngine::remote_pass(Run& run, const FeedBody& feed, Result<void>& outcome) {
  bool clean = true;
  outcome = {};
  // Entries are read a few ahead of their turn, so that their bodies can be on the way while
  // earlier ones are put in place; they are applied strictly in the feed's order.
  std::deque<Upcoming> upcoming;
  const auto apply_next = [&] {
    if (progress_->cancel_requested) {
      outcome = Error{kCancelledMessage};
      return false;
    }
    const Upcoming next = std::move(upcoming.front());
    upcoming.pop_front();
    if (!apply_logged(run, next.entry, next.ticket)) clean = false;
    ++progress_->processed;
    if (auto renewed = renew_vouched_writes_now_and_then(run); !renewed) {
      outcome = Error{renewed.error()};
      return false;
    }
    return true;
  };
  auto read = feed.read([&](ChangeEntry&& entry) {
    const auto ticket = ask_ahead(run, entry);
    upcoming.push_back(Upcoming{std::move(entry), ticket});
    return upcoming.size() <= kAheadMaxWaiting || apply_next();
  });
  // The body was read in full once before the pass began; failing now means the disk did.
  if (!read) {
    if (outcome) outcome = Error{read.error()};
    return false;
  }
  while (outcome && !upcoming.empty() && apply_next()) {
  }
  return clean && outcome;
}

std::optional<uint64_t> SyncEngine::ask_ahead(Run& run, const ChangeEntry& entry) {
  if (!run.ahead || entry.deleted_at || entry.is_dir || !entry.size || *entry.size < 0 ||
      static_cast<uint64_t>(*entry.size) > kAheadMaxBytes) {
    return std::nullopt;
  }
  // A path that will be refused at its turn is never asked for.
  const std::string logical = logical_path(entry);
  const auto local = place_in_folder(config_.local_folder, logical);
  if (!local) return std::nullopt;
  struct stat st {};
  if (::lstat(local->c_str(), &st) == 0 || errno != ENOENT) return std::nullopt;
  // Only a file the folder never held: one whose row remains may have been removed by the user,
  // and is then never fetched again (a local deletion stays local).
  auto row = run.index.get(logical);
  if (!row || *row) return std::nullopt;
  return run.ahead->ask(logical);
}

Result<std::variant<NotModified, FetchedFile>> SyncEngine::fetch_body(Run& run, const std::string& logical,
                                                                      const DownloadTarget& target,
                                                                      const std::optional<std::string>& tag,
                                                                      std::optional<uint64_t> ahead) {
  // Only an unconditional request can be stood in for: a file that appeared at the place since
  // is asked about with its tag, as always.
  if (ahead && run.ahead && !tag) {
    if (auto taken = run.ahead->take(*ahead)) {
      if (!*taken) return Error{taken->error()};
      auto kept = run.api.keep_at(logical, target, **taken);
      if (!kept) return Error{kept.error()};
      return std::variant<NotModified, FetchedFile>{std::move(*kept)};
    }
  }
  return run.api.fetch_at(logical, target, tag);
}

bool SyncEngine::apply_logged(Run& run, const ChangeEntry& entry, std::optional<uint64_t> ahead) {
  const std::string logical = logical_path(entry);
  progress_->set_current(logical);
  auto applied = apply_remote_change(run, entry, ahead);
  if (applied) return true;
  failed_this_run_.insert(logical);
  if (progress_->cancel_requested) return false;  // cut off by the cancel, not a fault
  write_diagnostic("apply_remote_change Fehler (" + logical + "): " + applied.error(), applied.error());
  ++progress_->errors;
  return false;
}

}  // namespace orbitfolio
