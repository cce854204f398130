/*
 * Gives a test its own HOME by changing the process environment, and undoes that on destruction;
 * the file helpers throw on failure, so a broken setup shows at once.
 */
#include "support/temp_home.hpp"

#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace orbitfolio::testing {

namespace {
// An unset variable gives nullopt and an empty one an empty string, so put can restore either
// state.
std::optional<std::string> get(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}
void put(const char* name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}
}  // namespace

// The old values are read in the initializer list, before the body overwrites them.
TempHome::TempHome() : old_home_(get("HOME")), old_appdata_(get("APPDATA")) {
  // mkdtemp fills in the X characters in place, hence a mutable string.
  std::string pattern = (std::filesystem::temp_directory_path() / "orbitfolio-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  root_ = pattern;
  ::setenv("HOME", root_.c_str(), 1);
  ::unsetenv("APPDATA");
}

TempHome::~TempHome() {
  put("HOME", old_home_);
  put("APPDATA", old_appdata_);
  std::error_code ignored;
  // Tests may leave read-only directories behind; make them removable first.
  for (auto it = std::filesystem::recursive_directory_iterator(root_, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    // The iterator opens a directory only on the next increment, so the owner bits arrive in time.
    // Links are skipped because permissions would change their target.
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ignored);
    }
  }
  std::filesystem::remove_all(root_, ignored);
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const std::filesystem::path& path, const std::string& content) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  // A failed open also sets the stream's error state, so this check covers it.
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace orbitfolio::testing
