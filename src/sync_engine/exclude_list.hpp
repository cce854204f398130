#pragma once

// Files that never go up: the temporary, swap, lock and partial files that editors, office
// suites, browsers and file managers leave beside the user's files while they work. They hold
// half-saved or private text (a swap file holds the unsaved edit) and mean nothing to a
// colleague. An excluded file is never uploaded and never deleted by a run; a feed entry for
// such a name still comes down, since another client may have sent it on purpose.
//
// The list is a built-in set plus the user's own file (exclude.txt in the configuration
// directory), one pattern per line in the manner of .gitignore:
// - blank lines and lines starting with "#" are passed over; trailing blanks are dropped;
// - "*" matches within one name, "**" across "/", "?" one character, "[a-z]" a class ("[!a]"
//   or "[^a]" its complement), "\" takes the next character literally;
// - a pattern ending in "/" matches directories only (and so everything below them);
// - a pattern with a "/" elsewhere is matched against the whole path from the top of the sync
//   folder (a leading "/" is dropped), any other against every name on the path;
// - "!" before a pattern takes matching paths back out, unless a directory above them is
//   excluded; the last matching line decides.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace orbitfolio {

class ExcludeList {
 public:
  // The built-in patterns only.
  ExcludeList();
  // The built-in patterns and the user's lines from `text`.
  static ExcludeList with_user_lines(std::string_view text);
  // The built-in patterns and the user's file; a missing file adds nothing, an unreadable one
  // is an error "{} (os error {})".
  static Result<ExcludeList> load(const std::filesystem::path& user_file);
  // Where the user's file lives: exclude.txt beside config.json.
  static std::filesystem::path user_file_path();

  // `relative`: a path below the sync folder, "/"-separated, e.g. "company/a/.b.txt.swp".
  bool excludes(std::string_view relative, bool is_dir) const;

  // The built-in patterns, for documentation and the page.
  static const std::vector<std::string>& builtin_patterns();

 private:
  struct Rule {
    std::string pattern;
    bool negated = false;
    bool dir_only = false;
    bool anchored = false;  // matched against the whole path, not a name
  };
  void add_line(std::string_view line);
  // The verdict of the last rule matching this path alone (not its parents): 1 excluded,
  // -1 taken back, 0 no rule.
  int verdict(std::string_view path, std::string_view name, bool is_dir) const;

  std::vector<Rule> rules_;
};

// Glob matching as the exclude list uses it; with `pathname`, "*" and "?" do not match "/".
bool glob_match(std::string_view pattern, std::string_view text, bool pathname);

}  // namespace orbitfolio
