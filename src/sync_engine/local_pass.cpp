// The second half of a run: every file in the two areas whose content differs from what the
// index last recorded goes up; a refused conditional upload leaves a conflict copy.

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>
#include <vector>

#include "common/clock.hpp"
#include "common/diagnostics.hpp"
#include "common/file_stamp.hpp"
#include "common/os_error.hpp"
#include "sync_engine/conflict.hpp"
#include "sync_engine/paths.hpp"
#include "sync_engine/sync_engine.hpp"
#include "sync_engine/sync_folder.hpp"

namespace orbitfolio {

namespace {

namespace fs = std::filesystem;

// An entry the walk may not look at (a directory without read or search permission): said
// and counted, never passed over in silence.
void skip_unreadable(SyncProgress& progress, const fs::path& path, const fs::path& folder, int error) {
  const std::string message = os_error_message(error);
  write_diagnostic(
      "Skip (nicht lesbar): " + path.lexically_relative(folder).generic_string() + ": " + message, message);
  ++progress.skipped;
}

// Depth first, each directory before its contents, in the order the system lists them. Links
// are entries of their own and never descended into: a link to a directory would let one folder
// go up twice. Errors (unreadable directories, vanished entries) never stop the walk, which
// std::filesystem::recursive_directory_iterator cannot promise; a directory that cannot be
// listed is handed out once more, marked, so that the run can say so. The type comes from
// the listing itself where the file system gives it: the walk stats nothing, so that a file
// costs the run one stat, the one its stamp is taken from.
class Walk {
 public:
  explicit Walk(const fs::path& root) : pending_(root) {}

  struct Entry {
    fs::path path;
    bool is_dir = false;  // a directory itself, not a link to one
    bool is_link = false;
    int unreadable = 0;  // a directory that could not be listed: the errno
  };

  // The next entry; nullopt at the end. A directory's contents follow it unless
  // skip_children() is called first.
  std::optional<Entry> next() {
    if (pending_) {
      const fs::path dir = std::move(*pending_);
      pending_.reset();
      std::error_code ec;
      fs::directory_iterator it(dir, ec);
      if (ec) return Entry{dir, true, false, ec.value()};
      stack_.push_back(std::move(it));
    }
    std::error_code ec;
    while (!stack_.empty()) {
      auto& it = stack_.back();
      if (it == fs::directory_iterator()) {
        stack_.pop_back();
        continue;
      }
      const fs::path path = it->path();
      // Asked in this order, neither follows a link; where the listing gave no type, each is
      // an lstat, which fails for an entry gone since.
      const bool is_link = it->is_symlink(ec);
      const bool is_dir = !ec && !is_link && it->is_directory(ec);
      const bool vanished = static_cast<bool>(ec);
      it.increment(ec);
      if (ec) it = fs::directory_iterator();  // the rest of this directory cannot be read
      if (vanished) continue;
      if (is_dir) pending_ = path;
      return Entry{path, is_dir, is_link, 0};
    }
    return std::nullopt;
  }

  void skip_children() { pending_.reset(); }

 private:
  std::optional<fs::path> pending_;  // a directory handed out, to be listed next
  std::vector<fs::directory_iterator> stack_;
};

// Where the walk's entry is read from, relative to the folder: the entry itself, or for a link
// its target. A link is followed only to a target inside the folder: one that leads out (to
// ~/.ssh, say) would upload a file the user never put into the folder, and gives nullopt. A
// link that leads nowhere (dangling, a loop) stays as it is; reading it fails and is counted.
struct ReadFrom {
  fs::path relative;
  bool resolved = true;
};
std::optional<ReadFrom> read_from(const fs::path& entry, bool is_link, const fs::path& folder) {
  if (!is_link) return ReadFrom{entry.lexically_relative(folder)};
  std::error_code ec;
  const fs::path target = fs::canonical(entry, ec);
  if (ec) return ReadFrom{entry.lexically_relative(folder), false};
  const fs::path root = fs::canonical(folder, ec);
  if (ec || std::mismatch(root.begin(), root.end(), target.begin(), target.end()).first != root.end()) {
    return std::nullopt;
  }
  return ReadFrom{target.lexically_relative(root)};
}

// The directory of a path below the folder, relative to it: what temporary names are bound to.
std::string place_of(const fs::path& path, const fs::path& folder) {
  return path.parent_path().lexically_relative(folder).generic_string();
}

}  // namespace

Result<void> SyncEngine::push_local_changes(Run& run) {
  const fs::path folder = config_.local_folder;
  std::error_code ec;
  if (!fs::exists(folder, ec)) return {};
  fs::create_directories(folder / "company", ec);
  fs::create_directories(folder / "user", ec);

  begin_local_pass();
  Walk walk(folder);
  while (auto item = walk.next()) {
    if (progress_->cancel_requested) return Error{kCancelledMessage};
    if (item->unreadable) {
      skip_unreadable(*progress_, item->path, folder, item->unreadable);
    } else if (item->is_dir) {
      // An excluded directory (a trash folder, a thumbnail cache) is not looked into at all.
      const auto candidate = logical_path_of_local(item->path, folder);
      if (candidate && candidate->in_area && run.excluded.excludes(candidate->logical, true)) {
        ++progress_->ignored;
        walk.skip_children();
      }
    } else if (auto pushed = push_walked_file(run, folder, WalkedFile{item->path, item->is_link}); !pushed) {
      return pushed;
    }
  }
  if (auto pushed = push_settled_files(run, folder); !pushed) return pushed;
  return run.index.commit();
}

void SyncEngine::begin_local_pass() {
  unsettled_.clear();
  still_unsettled_.clear();
  youngest_unsettled_ns_ = 0;
}

Result<void> SyncEngine::push_settled_files(Run& run, const fs::path& folder) {
  if (unsettled_.empty()) return {};
  // One wait for all of them, until the youngest has been left alone for the settle time (on
  // the steady clock, so that a clock set back cannot stretch it).
  const auto settle_ns = std::chrono::nanoseconds(environment_.settle);
  const auto left = std::clamp(std::chrono::nanoseconds(youngest_unsettled_ns_ - wall_clock_ns()) + settle_ns,
                               std::chrono::nanoseconds(0), settle_ns);
  const auto deadline = std::chrono::steady_clock::now() + left;
  while (std::chrono::steady_clock::now() < deadline) {
    if (progress_->cancel_requested) return Error{kCancelledMessage};
    std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(
        deadline - std::chrono::steady_clock::now(), std::chrono::milliseconds(50)));
  }
  settling_ = true;
  const auto files = std::move(unsettled_);
  unsettled_.clear();
  for (const auto& file : files) {
    if (progress_->cancel_requested) return Error{kCancelledMessage};
    if (auto pushed = push_walked_file(run, folder, file); !pushed) {
      settling_ = false;
      return pushed;
    }
  }
  settling_ = false;
  return {};
}

Result<void> SyncEngine::push_walked_file(Run& run, const fs::path& folder, const WalkedFile& file) {
  const fs::path& path = file.path;
  if (is_own_partial_download(path.filename().native(), run.partial_download_key, place_of(path, folder))) {
    // Only one run at a time, so any of our own is left over from a run that crashed.
    std::error_code ec;
    fs::remove(path, ec);
    return {};
  }
  const auto candidate = logical_path_of_local(path, folder);
  if (!candidate || candidate->logical == kFolderMarkerName) return {};
  if (!candidate->in_area) {
    write_diagnostic("Skip (nicht in company/ oder user/): " + candidate->logical);
    ++progress_->skipped;
    progress_->add_activity(Activity::Kind::ignored, candidate->logical);
    return {};
  }
  if (run.excluded.excludes(candidate->logical, false)) {
    ++progress_->ignored;
    return {};
  }
  const auto source = read_from(path, file.is_link, folder);
  if (!source) {
    write_diagnostic("Skip (Link führt aus dem Sync-Ordner hinaus): " + candidate->logical);
    ++progress_->skipped;
    return {};
  }
  // The entry itself, links not followed. One gone since the directory was listed is passed
  // over, as if the listing had come a moment later; one that may not be looked at is said.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT && errno != ENOTDIR) skip_unreadable(*progress_, path, folder, errno);
    return {};
  }
  progress_->set_current(candidate->logical);
  // Read relative to the folder without following a link on the way, so that a directory
  // swapped for a link since the walk looked cannot make the run read a file outside.
  const ContentCheck::Opener open = [&run, &path, source = *source]() -> Result<FileReader> {
    if (!source.resolved) return FileReader::open(path);
    return run.root.open_file(source.relative.native());
  };
  return push_local_file(run, candidate->logical, file, stamp_of(st), open);
}

Result<void> SyncEngine::push_local_file(Run& run, const std::string& logical, const WalkedFile& file,
                                         const FileStamp& seen, const ContentCheck::Opener& open) {
  auto known = run.index.get_with_stamp(logical);
  if (!known) return Error{known.error()};
  const auto& row = known->row;
  if (!row && failed_this_run_.contains(logical)) return {};
  // A file written to a moment ago may be half-saved: it waits until it has been left alone.
  // One whose stamp is still the recorded one was not written to since it was read.
  const bool unchanged = known->stamp && run.content.unchanged_since(*known->stamp, seen);
  if (!unchanged && seen.ctime_ns > wall_clock_ns() - environment_.settle.count() * 1'000'000) {
    if (settling_) {
      write_diagnostic("Datei wird noch geschrieben, nächster Lauf: " + logical);
      ++progress_->skipped;
      still_unsettled_.push_back(file);
    } else {
      unsettled_.push_back(file);
      youngest_unsettled_ns_ = std::max(youngest_unsettled_ns_, seen.ctime_ns);
    }
    return {};
  }
  auto digest = run.content.digest(logical, file.path, seen, known->stamp, open);
  if (!digest) return Error{digest.error()};
  if (row && row->etag == *digest) return {};
  if (row) {
    auto change = judge_local_change(run, logical, seen, *known, *digest, open);
    if (!change) return Error{change.error()};
    switch (*change) {
      case LocalChange::kNone:
        return {};
      case LocalChange::kDamage:
        return take_service_version(run, logical, file.path, *digest, Displaced::kKeepIfOwnBytes, seen);
      case LocalChange::kWentBack:
        write_diagnostic("Ältere Fassung im Sync-Ordner, die Version des Dienstes bleibt: " + logical);
        return take_service_version(run, logical, file.path, *digest, Displaced::kKeep, seen);
      case LocalChange::kEdit:
        break;
    }
  }
  return upload_edit(run, logical, file.path, row, open, *digest);
}

Result<SyncEngine::LocalChange> SyncEngine::judge_local_change(Run& run, const std::string& logical,
                                                               const FileStamp& seen,
                                                               const RowWithStamp& known,
                                                               const std::string& digest,
                                                               const ContentCheck::Opener& open) {
  auto versions = run.index.get_synced_versions(logical);
  if (!versions) return Error{versions.error()};
  auto synced = run.index.get_synced_digest(logical);
  if (!synced) return Error{synced.error()};
  // The version last synced, under a tag that is no digest: nothing to do.
  if (*synced && **synced == digest) return LocalChange::kNone;
  // Written by no program since its stamp was taken with synced content, yet other content: a
  // crash or the disk did it. Sending it would replace the colleagues' version with the damage.
  if (known.stamp && (known.stamp->sha1 == known.row->etag || (*synced && known.stamp->sha1 == **synced)) &&
      run.content.damaged_since(*known.stamp, seen, open)) {
    return LocalChange::kDamage;
  }
  // An older version's content, or a file older than the version last synced here: a backup
  // was put back. The service's newer version must not be replaced by it.
  for (size_t i = 1; i < versions->size(); ++i) {
    if ((*versions)[i].sha1 == digest) return LocalChange::kWentBack;
  }
  if (!versions->empty() && seen.mtime_ns < versions->front().mtime_ns) return LocalChange::kWentBack;
  return LocalChange::kEdit;
}

Result<void> SyncEngine::upload_edit(Run& run, const std::string& logical, const fs::path& path,
                                     const std::optional<IndexEntry>& row, const ContentCheck::Opener& open,
                                     const std::string& digest) {
  std::optional<std::string> tag;
  if (row) tag = row->etag;
  if (auto ready = run.generation.before_change(); !ready) return ready;
  auto reader = open();
  const auto sent_stamp = reader ? reader->stamp() : std::nullopt;
  auto sent =
      reader ? run.api.upload(logical, std::move(*reader), tag) : Result<UploadResult>{Error{reader.error()}};
  if (!sent && progress_->cancel_requested) return Error{kCancelledMessage};
  if (!sent) {
    write_diagnostic("Upload-Fehler (" + logical + "): " + sent.error(), sent.error());
    ++progress_->errors;
    return {};
  }
  if (sent->outcome == UploadOutcome::kChangedWhileSending) {
    write_diagnostic("Datei wurde während des Hochladens geändert, nächster Lauf: " + logical);
    ++progress_->skipped;
    return {};
  }
  if (sent->outcome == UploadOutcome::kPreconditionFailed) {
    return take_service_version(run, logical, path, digest, Displaced::kKeep, std::nullopt);
  }

  const int64_t now = Clock::now_unix();
  const uint64_t size = sent->sent_bytes;
  progress_->bytes += size;
  ++progress_->processed;
  progress_->add_activity(Activity::Kind::uploaded, logical);
  // The digest of what went out: it is what the service now holds.
  if (auto noted =
          run.index.record_synced_version(logical, sent->sent_sha1, sent_stamp ? sent_stamp->mtime_ns : 0);
      !noted) {
    return noted;
  }
  return run.index.upsert(
      IndexEntry{logical, sent->sent_sha1, 0, static_cast<int64_t>(size), now, now, false});
}

Result<void> SyncEngine::take_service_version(Run& run, const std::string& logical, const fs::path& path,
                                              const std::string& ours, Displaced rule,
                                              const std::optional<FileStamp>& read) {
  // The service holds a newer version, or none any more. Theirs is fetched before ours is
  // touched, so that a failed download leaves our file where it was for the next run.
  if (auto ready = run.generation.before_change(); !ready) return ready;
  auto dir = run.root.parent_of(logical, false);
  if (!dir) return Error{dir.error()};
  auto fetched = run.api.fetch_at(
      logical, DownloadTarget{dir->get(), std::string(last_component(logical)), path}, std::nullopt);
  if (!fetched) {
    if (!fetched.error().starts_with("download failed: 404 ")) return Error{fetched.error()};
    if (rule == Displaced::kKeep) {
      // Deleted there since our last sync: as for a deletion met in the feed, the unsynced
      // content stays and, its row gone, goes up again as a new file.
      (void)run.index.remove(logical);
    } else {
      // A damaged file has nothing to go up; it waits for the feed to say what became of it.
      write_diagnostic("Datei nicht auf Server, überspringe: " + logical);
      ++progress_->skipped;
    }
    return {};
  }
  if (std::holds_alternative<NotModified>(*fetched)) return {};
  auto& theirs = std::get<FetchedFile>(*fetched);
  const int64_t now = Clock::now_unix();
  const auto synced_row = [&] {
    // Recorded as synced, so that the next run does not take the service's own version for
    // a local edit and conflict with it again.
    return IndexEntry{logical, theirs.etag(), 0, static_cast<int64_t>(theirs.size()), now, now, false};
  };
  if (theirs.sha1() == ours) {
    // Both sides hold the same content (our earlier upload whose row was lost, the same edit
    // made twice, or a service whose tags are no digests): nothing to keep apart. The
    // temporary file goes with `theirs`.
    if (auto noted = run.index.put_synced_digest(logical, ours); !noted) return noted;
    return run.index.upsert(synced_row());
  }
  auto kept = put_in_place(theirs, rule, read, now);
  if (!kept) {
    write_diagnostic("Upload-Fehler (" + logical + "): " + kept.error());
    ++progress_->errors;
    return {};
  }
  run.root.mark_changed();
  // Told once both versions are in place: the desktop program shows where ours went.
  if (*kept) progress_->add_conflict(logical, (*kept)->string());
  if (rule == Displaced::kKeepIfOwnBytes) {
    ++progress_->repaired;
    write_diagnostic(
        "Beschädigte Datei durch die Version des Dienstes ersetzt: " + logical +
        (*kept ? " (die beschädigte Fassung liegt in " + (*kept)->filename().string() + ")" : ""));
  }
  auto recorded = run.content.record_written(logical, path, theirs.sha1());
  if (!recorded) return Error{recorded.error()};
  if (auto noted =
          run.index.record_synced_version(logical, theirs.sha1(), *recorded ? (*recorded)->mtime_ns : 0);
      !noted) {
    return noted;
  }
  return run.index.upsert(synced_row());
}

}  // namespace orbitfolio
