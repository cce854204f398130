#include "sync_engine/conflict.hpp"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
#include <vector>

#include "common/clock.hpp"
#include "common/os_error.hpp"

namespace orbitfolio {

namespace {

// Most Linux file systems refuse a longer name; a copy that cannot be named would leave the
// file stuck between two versions for good.
constexpr size_t kMaxNameBytes = 255;

// At most `bytes` bytes of the text, not cutting a UTF-8 sequence in two.
std::string cut_to(const std::string& text, size_t bytes) {
  if (text.size() <= bytes) return text;
  size_t end = bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

}  // namespace

std::filesystem::path conflict_copy_path(const std::filesystem::path& file, int64_t unix_seconds) {
  const std::string name = file.filename().string();
  const auto dot = name.rfind('.');
  std::string stem = name;
  std::string ext = "bin";
  if (dot != std::string::npos && dot != 0) {
    stem = name.substr(0, dot);
    ext = name.substr(dot + 1);
  }
  const std::string middle = ".conflict-" + Clock::format_utc(unix_seconds, "%Y%m%d%H%M%S") + ".";
  // The stem gives way first, so that the copy keeps its extension and opens as the original.
  const size_t room = kMaxNameBytes - middle.size();
  if (stem.size() + ext.size() > room) {
    ext = cut_to(ext, room - 1);
    stem = cut_to(stem, room - ext.size());
  }
  return file.parent_path() / (stem + middle + ext);
}

bool written_between(const std::optional<FileStamp>& before, const std::optional<FileStamp>& after) {
  return !before || !after || before->device != after->device || before->inode != after->inode ||
         before->size != after->size || before->mtime_ns != after->mtime_ns;
}

namespace {

// Whether `damaged` holds a byte that is neither zero (what a crash leaves where data was lost)
// nor the byte of `synced` at the same place: only such a byte is work worth keeping.
bool holds_own_bytes(FileReader damaged, FileReader synced) {
  std::vector<char> ours(64 * 1024);
  std::vector<char> theirs(ours.size());
  uint64_t synced_left = synced.size();
  for (;;) {
    auto n = damaged.read(ours.data(), ours.size());
    if (!n) return true;  // unreadable: keep it rather than guess
    if (*n == 0) return false;
    size_t have = 0;
    while (have < *n && synced_left > 0) {
      auto m = synced.read(theirs.data() + have, *n - have);
      if (!m || *m == 0) break;
      have += *m;
      synced_left -= *m;
    }
    for (size_t i = 0; i < *n; ++i) {
      if (ours[i] != 0 && (i >= have || ours[i] != theirs[i])) return true;
    }
  }
}

bool keeps(Displaced rule, SwappedOut& old, std::optional<FileReader>& body,
           const std::optional<FileStamp>& read) {
  if (rule == Displaced::kKeep || written_between(read, old.stamp())) return true;
  if (rule == Displaced::kKeepIfWritten) return false;
  auto damaged = old.open();
  if (!damaged || !body) return true;
  return holds_own_bytes(std::move(*damaged), std::move(*body));
}

}  // namespace

Result<std::optional<std::filesystem::path>> put_in_place(FetchedFile& file, Displaced rule,
                                                          const std::optional<FileStamp>& read, int64_t now) {
  // Opened before the commit: the body is compared with the file it replaced afterwards.
  std::optional<FileReader> body;
  if (rule == Displaced::kKeepIfOwnBytes) {
    if (auto opened = file.open(); opened) body.emplace(std::move(*opened));
  }
  // Work the service never saw gets its conflict copy's name before the swap. Afterwards it would
  // wait under the temporary name until renamed, and a crash in between would leave it to the
  // next run, which removes the program's own temporary files. Where no hard link can be made
  // (a file system without them, the name taken) the copy is made after the swap, as before.
  const auto copy = conflict_copy_path(file.target(), now);
  std::optional<FileStamp> linked;
  if (rule == Displaced::kKeep) {
    if (auto made = file.link_target_as(copy.filename().string()); made) linked = *made;
  }
  auto swapped = file.commit();
  if (!swapped || !*swapped) {
    // Not swapped: the file is still at the target, or gone from it (then the copy is all of it).
    if (linked && !swapped) file.unlink_name(copy.filename().string(), *linked);
    if (!swapped) return Error{swapped.error()};
    return linked ? std::optional<std::filesystem::path>{copy} : std::optional<std::filesystem::path>{};
  }
  SwappedOut& old = **swapped;
  if (linked && old.stamp() && old.stamp()->inode == linked->inode && old.stamp()->device == linked->device) {
    return std::optional<std::filesystem::path>{copy};  // the temporary name goes with `old`
  }
  if (!keeps(rule, old, body, read)) return std::optional<std::filesystem::path>{};  // removed with `old`

  auto kept = old.keep_as(copy.filename().string());
  if (kept) return std::optional<std::filesystem::path>{copy};
  // Never removed: where it cannot go back either, it stays under the temporary name.
  if (!old.put_back()) old.abandon();
  return Error{"Konfliktkopie " + copy.filename().string() +
               " konnte nicht angelegt werden: " + kept.error()};
}

}  // namespace orbitfolio
