// The second half of a run: every file in the two areas whose content differs from what the
// index last recorded goes up; a refused conditional upload leaves a conflict copy.

#include <sys/stat.h>

#include <algorithm>
#include <system_error>
#include <vector>

#include "common/clock.hpp"
#include "common/diagnostics.hpp"
#include "common/file_stamp.hpp"
#include "sync_engine/conflict.hpp"
#include "sync_engine/paths.hpp"
#include "sync_engine/sync_engine.hpp"
#include "sync_engine/sync_folder.hpp"

namespace orbitfolio {

namespace {

namespace fs = std::filesystem;

uint64_t entry_size(const fs::path& path) {
  struct stat st {};
  // The entry itself, links not followed.
  if (::lstat(path.c_str(), &st) != 0 || st.st_size < 0) return 0;
  return static_cast<uint64_t>(st.st_size);
}

// Depth first, each directory before its contents, in the order the system lists them. Links
// are entries of their own and never descended into: a link to a directory would let one folder
// go up twice. Errors (unreadable directories, vanished entries) are dropped and the walk goes
// on, which std::filesystem::recursive_directory_iterator cannot promise. The type comes from
// the listing itself where the file system gives it: the walk stats nothing, so that a file
// costs the run one stat, the one its stamp is taken from.
class Walk {
 public:
  explicit Walk(const fs::path& root) { open(root); }

  struct Entry {
    fs::path path;
    bool is_dir = false;  // a directory itself, not a link to one
    bool is_link = false;
  };

  // The next entry; nullopt at the end.
  std::optional<Entry> next() {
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
      if (is_dir) open(path);
      return Entry{path, is_dir, is_link};
    }
    return std::nullopt;
  }

 private:
  void open(const fs::path& dir) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (!ec) stack_.push_back(std::move(it));
  }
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

}  // namespace

Result<void> SyncEngine::push_local_changes(Run& run) {
  const fs::path folder = config_.local_folder;
  std::error_code ec;
  if (!fs::exists(folder, ec)) return {};
  fs::create_directories(folder / "company", ec);
  fs::create_directories(folder / "user", ec);

  Walk walk(folder);
  while (auto item = walk.next()) {
    if (progress_->cancel_requested) return Error{kCancelledMessage};
    if (item->is_dir) continue;
    if (auto pushed = push_walked_file(run, folder, item->path, item->is_link); !pushed) return pushed;
  }
  return run.index.commit();
}

Result<void> SyncEngine::push_walked_file(Run& run, const fs::path& folder, const fs::path& path,
                                          bool is_link) {
  if (is_own_partial_download(path.filename().native(), run.partial_download_key)) {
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
  const auto source = read_from(path, is_link, folder);
  if (!source) {
    write_diagnostic("Skip (Link führt aus dem Sync-Ordner hinaus): " + candidate->logical);
    ++progress_->skipped;
    return {};
  }
  // The entry itself, links not followed. One that cannot be looked at is gone since the
  // directory was listed: passed over, as if the listing had come a moment later.
  const auto seen = file_stamp(path);
  if (!seen) return {};
  progress_->set_current(candidate->logical);
  // Read relative to the folder without following a link on the way, so that a directory
  // swapped for a link since the walk looked cannot make the run read a file outside.
  const ContentCheck::Opener open = [&run, &path, source = *source]() -> Result<FileReader> {
    if (!source.resolved) return FileReader::open(path);
    return run.root.open_file(source.relative.native());
  };
  return push_local_file(run, candidate->logical, path, *seen, open);
}

Result<void> SyncEngine::push_local_file(Run& run, const std::string& logical, const fs::path& path,
                                         const FileStamp& seen, const ContentCheck::Opener& open) {
  auto known = run.index.get_with_stamp(logical);
  if (!known) return Error{known.error()};
  const auto& row = known->row;
  if (!row && failed_this_run_.contains(logical)) return {};
  auto digest = run.content.digest(logical, path, seen, known->stamp, open);
  if (!digest) return Error{digest.error()};
  if (row && row->etag == *digest) return {};

  std::optional<std::string> tag;
  if (row) tag = row->etag;
  auto reader = open();
  auto sent =
      reader ? run.api.upload(logical, std::move(*reader), tag) : Result<UploadResult>{Error{reader.error()}};
  if (!sent && progress_->cancel_requested) return Error{kCancelledMessage};
  if (!sent) {
    write_diagnostic("Upload-Fehler (" + logical + "): " + sent.error());
    ++progress_->errors;
    return {};
  }
  if (sent->outcome == UploadOutcome::kPreconditionFailed)
    return resolve_refused_upload(run, logical, path, *digest);

  const int64_t now = Clock::now_unix();
  const uint64_t size = entry_size(path);
  progress_->bytes += size;
  ++progress_->processed;
  progress_->add_activity(Activity::Kind::uploaded, logical);
  // The digest of what went out: it is what the service now holds, even if the file
  // changed while it was read.
  if (auto noted = run.index.put_synced_digest(logical, sent->sent_sha1); !noted) return noted;
  return run.index.upsert(
      IndexEntry{logical, sent->sent_sha1, 0, static_cast<int64_t>(size), now, now, false});
}

Result<void> SyncEngine::resolve_refused_upload(Run& run, const std::string& logical, const fs::path& path,
                                                const std::string& ours) {
  // The service holds a newer version, or none any more. Theirs is fetched before ours is
  // moved aside, so that a failed download leaves our file where it was for the next run.
  auto dir = run.root.parent_of(logical, false);
  if (!dir) return Error{dir.error()};
  auto fetched = run.api.fetch_at(
      logical, DownloadTarget{dir->get(), std::string(last_component(logical)), path}, std::nullopt);
  if (!fetched) {
    if (fetched.error().starts_with("download failed: 404 ")) {
      // Deleted there since our last sync: as for a deletion met in the feed, the unsynced
      // content stays and, its row gone, goes up again as a new file.
      (void)run.index.remove(logical);
      return {};
    }
    return Error{fetched.error()};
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
  auto kept = keep_as_conflict_copy_at(dir->get(), path, now);
  if (!kept) {
    write_diagnostic("Upload-Fehler (" + logical + "): " + kept.error());
    ++progress_->errors;
    return {};
  }
  if (auto committed = theirs.commit(); !committed) return committed;
  // Told once both versions are in place: the desktop program shows where ours went.
  progress_->add_conflict(logical, kept->string());
  if (auto recorded = run.content.record_written(logical, path, theirs.sha1()); !recorded) return recorded;
  if (auto noted = run.index.put_synced_digest(logical, theirs.sha1()); !noted) return noted;
  return run.index.upsert(synced_row());
}

}  // namespace orbitfolio
