#pragma once

// The local pass's walk over the sync folder: depth first, each directory before its
// contents, each directory's entries sorted with a directory counting as its name followed by
// "/". In a folder holding "a-b", "a.txt", "a0" and a directory "a", the walk hands out "a-b",
// "a.txt", "a" with its contents, then "a0": the byte order of the full paths ("a-b" < "a.txt"
// < "a/b" < "a0"), which sorting by name alone would not give. The cache index's primary key
// has that order, so the rows of the files met can be read along it (IndexCursor).
//
// Links are entries of their own and never descended into: a link to a directory would let
// one folder go up twice. Errors (unreadable directories, vanished entries) never stop the
// walk; a directory that cannot be listed is handed out once more, marked, so that the run can
// say so. Types come from the listing where the file system gives them.
//
// Each directory is listed whole when the walk enters it, so memory is one listing per level
// of the current path. A helper thread takes the `lstat` of the files of the newest listing
// ahead of the caller (as git's preloading does), so that the caller's per-file work and the
// system calls overlap; the caller never waits for more than the one `lstat` the helper is
// taking of that very entry. Destroying the walk stops the helper after that one call.

#include <sys/stat.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orbitfolio {

class FolderWalk {
 public:
  explicit FolderWalk(std::filesystem::path root);
  ~FolderWalk();
  FolderWalk(const FolderWalk&) = delete;
  FolderWalk& operator=(const FolderWalk&) = delete;

  struct Entry {
    std::filesystem::path path;
    bool is_dir = false;  // a directory itself, not a link to one
    bool is_link = false;
    int unreadable = 0;  // a directory that could not be listed: the errno
  };

  // The next entry; nullopt at the end. A directory's contents follow it unless
  // skip_children() is called first.
  std::optional<Entry> next();
  void skip_children();

  // The `lstat` of the last entry handed out, which is no directory: `error` is the errno when
  // it failed. `ahead`: taken by the helper before the caller asked, a moment earlier than a
  // stat taken now would be.
  struct Stat {
    struct stat st {};
    int error = 0;
    bool ahead = false;
  };
  Stat stat_of_current();

 private:
  struct Listed;
  struct Level;
  class StatAhead;
  bool enter(const std::filesystem::path& dir, int& error);

  std::optional<std::filesystem::path> pending_;  // a directory handed out, to be listed next
  std::vector<Level> levels_;
  std::unique_ptr<StatAhead> stat_ahead_;
};

}  // namespace orbitfolio
