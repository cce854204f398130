#include "sync_engine/exclude_list.hpp"

#include <fstream>
#include <sstream>

#include "common/os_error.hpp"
#include "config/app_config.hpp"

namespace orbitfolio {

namespace {

// Each names the program that leaves such files; docs/ARCHITECTURE.md lists them for users.
const std::vector<std::string> kBuiltin = {
    ".goutputstream-*",  // GNOME/GLib programs saving through a temporary file
    ".*.sw[a-p]",        // vim swap files (.name.swp, .swo, …): they hold the unsaved edit
    "*~",                // backups of many editors (gedit, emacs, kate)
    "4913",              // vim's probe whether the directory is writable
    "\\#*#",             // emacs auto-save (a leading "#" would make a comment)
    ".#*",               // emacs lock links
    "*.kate-swp",        // kate swap files
    ".~lock.*#",         // LibreOffice lock files
    "~$*",               // Microsoft Office owner files
    "~WRL*.tmp",         // Word temporaries
    "~WRD*.tmp",
    "*.part",        // Firefox and other downloaders
    "*.crdownload",  // Chromium
    "*.partial",     // older browsers
    ".Trash",        // file managers' trash
    ".Trash-*",
    ".thumbnails",  // thumbnail caches
    "Thumbs.db",
    "ehthumbs.db",
    ".DS_Store",
};

// Qt's save-through-temporary (QSaveFile) writes "name.ext.Xa1234": six letters and digits of
// at least two kinds after the whole name. A real extension of six characters is one kind
// (".backup"), and the name before it must have an extension of its own.
bool is_qt_save_temporary(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || name.size() - dot - 1 != 6) return false;
  const std::string_view before = name.substr(0, dot);
  if (before.find('.') == std::string_view::npos || before.find('.') == 0) return false;
  bool lower = false, upper = false, digit = false;
  for (char c : name.substr(dot + 1)) {
    if (c >= 'a' && c <= 'z')
      lower = true;
    else if (c >= 'A' && c <= 'Z')
      upper = true;
    else if (c >= '0' && c <= '9')
      digit = true;
    else
      return false;
  }
  return int(lower) + int(upper) + int(digit) >= 2;
}

// One character class at the start of `p` ("[...]"); answers whether `c` is in it and sets
// `length` to the class's length, or 0 when `p` holds no complete class.
bool class_matches(std::string_view p, char c, size_t& length) {
  size_t i = 1;
  const bool negate = i < p.size() && (p[i] == '!' || p[i] == '^');
  if (negate) ++i;
  bool found = false;
  bool first = true;
  for (; i < p.size(); ++i) {
    if (p[i] == ']' && !first) {
      length = i + 1;
      return found != negate;
    }
    first = false;
    char lo = p[i];
    if (lo == '\\' && i + 1 < p.size()) lo = p[++i];
    char hi = lo;
    if (i + 2 < p.size() && p[i + 1] == '-' && p[i + 2] != ']') {
      hi = p[i + 2];
      i += 2;
    }
    if (c >= lo && c <= hi) found = true;
  }
  length = 0;
  return false;
}

}  // namespace

bool glob_match(std::string_view p, std::string_view t, bool pathname) {
  size_t pi = 0, ti = 0;
  // Where to resume after the last "*": one more character of the text goes to it.
  size_t star_p = std::string_view::npos, star_t = 0;
  while (ti < t.size()) {
    if (pi < p.size()) {
      if (p.substr(pi).starts_with("**")) {
        // "**/" also matches no directory at all.
        size_t after = pi + 2;
        if (after < p.size() && p[after] == '/') {
          if (glob_match(p.substr(after + 1), t.substr(ti), pathname)) return true;
        }
        for (size_t k = ti; k <= t.size(); ++k) {
          if (glob_match(p.substr(after), t.substr(k), pathname)) return true;
        }
        return false;
      }
      const char c = p[pi];
      if (c == '*') {
        star_p = ++pi;
        star_t = ti;
        continue;
      }
      if (c == '?' && !(pathname && t[ti] == '/')) {
        ++pi;
        ++ti;
        continue;
      }
      if (c == '[') {
        size_t length = 0;
        const bool in = class_matches(p.substr(pi), t[ti], length);
        if (length > 0 && in && !(pathname && t[ti] == '/')) {
          pi += length;
          ++ti;
          continue;
        }
        if (length == 0 && t[ti] == '[') {  // no complete class: a literal "["
          ++pi;
          ++ti;
          continue;
        }
      } else if (c == '\\' && pi + 1 < p.size() && p[pi + 1] == t[ti]) {
        pi += 2;
        ++ti;
        continue;
      } else if (c != '?' && c != '\\' && c == t[ti]) {
        ++pi;
        ++ti;
        continue;
      }
    }
    if (star_p == std::string_view::npos || (pathname && t[star_t] == '/')) return false;
    pi = star_p;
    ti = ++star_t;
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

ExcludeList::ExcludeList() {
  for (const auto& pattern : kBuiltin) add_line(pattern);
}

ExcludeList ExcludeList::with_user_lines(std::string_view text) {
  ExcludeList list;
  std::istringstream in{std::string(text)};
  for (std::string line; std::getline(in, line);) list.add_line(line);
  return list;
}

Result<ExcludeList> ExcludeList::load(const std::filesystem::path& user_file) {
  std::ifstream in(user_file, std::ios::binary);
  if (!in) {
    if (errno == ENOENT) return ExcludeList();
    return Error{os_error_message(errno)};
  }
  std::ostringstream text;
  text << in.rdbuf();
  return with_user_lines(text.str());
}

std::filesystem::path ExcludeList::user_file_path() {
  return dirs_path() / "exclude.txt";
}

const std::vector<std::string>& ExcludeList::builtin_patterns() {
  return kBuiltin;
}

void ExcludeList::add_line(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t') &&
         !(line.size() >= 2 && line[line.size() - 2] == '\\')) {
    line.remove_suffix(1);
  }
  if (line.empty() || line.front() == '#') return;
  Rule rule;
  if (line.front() == '!') {
    rule.negated = true;
    line.remove_prefix(1);
  }
  if (!line.empty() && line.back() == '/') {
    rule.dir_only = true;
    line.remove_suffix(1);
  }
  if (line.find('/') != std::string_view::npos) {
    rule.anchored = true;
    if (line.front() == '/') line.remove_prefix(1);
  }
  if (line.empty()) return;
  rule.pattern = std::string(line);
  rules_.push_back(std::move(rule));
}

int ExcludeList::verdict(std::string_view path, std::string_view name, bool is_dir) const {
  for (auto rule = rules_.rbegin(); rule != rules_.rend(); ++rule) {
    if (rule->dir_only && !is_dir) continue;
    if (glob_match(rule->pattern, rule->anchored ? path : name, true)) return rule->negated ? -1 : 1;
  }
  return is_qt_save_temporary(name) && !is_dir ? 1 : 0;
}

bool ExcludeList::excludes(std::string_view relative, bool is_dir) const {
  // A directory above the path that is excluded takes everything below with it.
  for (size_t slash = relative.find('/'); slash != std::string_view::npos;
       slash = relative.find('/', slash + 1)) {
    const std::string_view dir = relative.substr(0, slash);
    const auto name_start = dir.rfind('/');
    const std::string_view name = name_start == std::string_view::npos ? dir : dir.substr(name_start + 1);
    if (verdict(dir, name, true) > 0) return true;
  }
  const auto name_start = relative.rfind('/');
  const std::string_view name =
      name_start == std::string_view::npos ? relative : relative.substr(name_start + 1);
  return verdict(relative, name, is_dir) > 0;
}

}  // namespace orbitfolio
