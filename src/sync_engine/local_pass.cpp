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
#include "db/index_cursor.hpp"
#include "sync_engine/conflict.hpp"
#include "sync_engine/folder_walk.hpp"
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

// Where the walk's entry is read from, relative to the folder: the entry itself (`relative`
// empty: worked out only when the file is read, which a run that finds nothing changed never
// does), or for a link its target. A link is followed only to a target inside the folder: one
// that leads out (to ~/.ssh, say) would upload a file the user never put into the folder, and
// gives nullopt. A link that leads nowhere (dangling, a loop) stays as it is; reading it fails
// and is counted.
struct ReadFrom {
  fs::path relative;
  bool resolved = true;
};
std::optional<ReadFrom> read_from(const fs::path& entry, bool is_link, const fs::path& folder) {
  if (!is_link) return ReadFrom{};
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

// Whether the entry is a temporary file of one of our own downloads. The name is looked at
// first: working out the place costs more than the rest of an unchanged file's visit.
bool own_partial_download(const fs::path& path, const fs::path& folder, const std::string& key) {
  const fs::path name = path.filename();
  if (!std::string_view(name.native()).starts_with(kPartialDownloadPrefix)) return false;
  return is_own_partial_download(name.native(), key, place_of(path, folder));
}

// The entry's lstat, from the walk's helper where there is a walk. nullopt for an entry gone
// since the directory was listed, which is passed over as if the listing had come a moment
// later, and for one that may not be looked at, which is said.
std::optional<FolderWalk::Stat> take_stat(const fs::path& path, FolderWalk* walk, SyncProgress& progress,
                                          const fs::path& folder) {
  FolderWalk::Stat taken;
  if (walk) {
    taken = walk->stat_of_current();
  } else if (::lstat(path.c_str(), &taken.st) != 0) {
    taken.error = errno;
  }
  if (taken.error == 0) return taken;
  if (taken.error != ENOENT && taken.error != ENOTDIR) skip_unreadable(progress, path, folder, taken.error);
  return std::nullopt;
}

}  // namespace

Result<void> SyncEngine::push_local_changes(Run& run) {
  const fs::path folder = config_.local_folder;
  std::error_code ec;
  if (!fs::exists(folder, ec)) return {};
  fs::create_directories(folder / "company", ec);
  fs::create_directories(folder / "user", ec);

  begin_local_pass();
  FolderWalk walk(folder);
  IndexCursor rows(run.index);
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
    } else if (auto pushed = push_walked_file(run, folder, WalkedFile{std::move(item->path), item->is_link},
                                              {&rows, &walk});
               !pushed) {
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
    if (auto pushed = push_walked_file(run, folder, file, ReadAhead{}); !pushed) {
      settling_ = false;
      return pushed;
    }
  }
  settling_ = false;
  return {};
}

Result<void> SyncEngine::push_walked_file(Run& run, const fs::path& folder, const WalkedFile& file,
                                          ReadAhead ahead) {
  const fs::path& path = file.path;
  if (own_partial_download(path, folder, run.partial_download_key)) {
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
  // The entry itself, links not followed.
  auto taken = take_stat(path, ahead.walk, *progress_, folder);
  if (!taken) return {};
  auto known =
      ahead.rows ? ahead.rows->find(candidate->logical) : run.index.get_with_stamp(candidate->logical);
  if (!known) return Error{known.error()};
  FileStamp seen = stamp_of(taken->st);
  // A stat taken ahead only spares the read of a file whose recorded stamp it matches: a file
  // written since is then as one written a moment after the walk looked, which the next run
  // meets. Everything else (a read, the settle time, the judgement of damage) goes by a stat
  // taken now, as without the helper.
  if (taken->ahead && !(known->stamp && run.content.unchanged_since(*known->stamp, seen))) {
    taken = take_stat(path, nullptr, *progress_, folder);
    if (!taken) return {};
    seen = stamp_of(taken->st);
  }
  progress_->set_current(candidate->logical);
  // Read relative to the folder without following a link on the way, so that a directory
  // swapped for a link since the walk looked cannot make the run read a file outside.
  const ContentCheck::Opener open = [&run, &path, &folder, source = *source]() -> Result<FileReader> {
    if (!source.resolved) return FileReader::open(path);
    if (source.relative.empty()) return run.root.open_file(path.lexically_relative(folder).native());
    return run.root.open_file(source.relative.native());
  };
  return push_local_file(run, candidate->logical, file, seen, *known, open);
}

Result<void> SyncEngine::push_local_file(Run& run, const std::string& logical, const WalkedFile& file,
                                         const FileStamp& seen, const RowWithStamp& known,
                                         const ContentCheck::Opener& open) {
  const auto& row = known.row;
  if (!row && failed_this_run_.contains(logical)) return {};
  // A file written to a moment ago may be half-saved: it waits until it has been left alone.
  // One whose stamp is still the recorded one was not written to since it was read.
  const bool unchanged = known.stamp && run.content.unchanged_since(*known.stamp, seen);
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
  auto digest = run.content.digest(logical, file.path, seen, known.stamp, open);
  if (!digest) return Error{digest.error()};
  if (row && row->etag == *digest) return {};
  if (row) {
    auto change = judge_local_change(run, logical, seen, known, *digest, open);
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
