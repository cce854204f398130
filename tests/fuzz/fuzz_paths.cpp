// Logical paths name files on the wire and decide where bytes land on disk. For any feed
// entry: the local path stays in the folder; a path the link check lets through cannot reach
// outside the folder through a symbolic link on the way; and a file the walk meets maps back
// to the logical path it was written under. Runs on a real temporary tree with links in it.

#include <fuzzer/FuzzedDataProvider.h>
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/utf8.hpp"
#include "fuzz_check.hpp"
#include "sync_engine/paths.hpp"

using namespace orbitfolio;
namespace fs = std::filesystem;

namespace {

fs::path g_folder;     // as configured
fs::path g_canonical;  // with every link resolved

void touch(const fs::path& p) {
  std::ofstream(p) << "x";
}

// The deepest part of `p` that exists, with its links resolved.
fs::path existing_ancestor(fs::path p) {
  std::error_code ec;
  while (!p.empty() && !fs::exists(fs::symlink_status(p, ec))) {
    if (p == p.parent_path()) break;
    p = p.parent_path();
  }
  return fs::weakly_canonical(p, ec);
}

bool inside(const fs::path& canonical) {
  const std::string c = canonical.native();
  const std::string root = g_canonical.native();
  return c == root || c.starts_with(root + "/");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char pattern[] = "/tmp/orbitfolio-fuzz-paths-XXXXXX";
  if (!::mkdtemp(pattern)) std::abort();
  static const fs::path root = pattern;
  // The tree goes when the fuzzer ends normally; after a crash it stays for the reproducer.
  std::atexit([] {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  });
  g_folder = root / "Sync";
  fs::create_directories(g_folder / "company" / "real" / "sub");
  fs::create_directories(g_folder / "user" / "7" / "deep");
  fs::create_directories(root / "outside" / "dir");
  touch(g_folder / "company" / "file.txt");
  touch(root / "outside" / "secret.txt");
  fs::create_directory_symlink(root / "outside", g_folder / "company" / "link");
  fs::create_directory_symlink("../../outside", g_folder / "company" / "real" / "up");
  fs::create_directory_symlink(root / "outside" / "dir", g_folder / "user" / "7" / "elsewhere");
  fs::create_symlink(root / "outside" / "secret.txt", g_folder / "company" / "filelink");
  fs::create_directory_symlink(g_folder / "company" / "link", g_folder / "user" / "chain");
  g_canonical = fs::canonical(g_folder);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  static const char* const kScopes[] = {"company", "user", "", "User"};
  ChangeEntry entry;
  entry.scope = kScopes[in.ConsumeIntegralInRange<size_t>(0, 3)];
  if (in.ConsumeBool())
    entry.user_id =
        in.ConsumeBool() ? in.ConsumeIntegralInRange<int64_t>(0, 9) : in.ConsumeIntegral<int64_t>();
  entry.relative_path = in.ConsumeRemainingBytesAsString();

  // A file the walk meets under that name must go up under a path the feed can bring back:
  // otherwise its own feed entry fails in every later run.
  const std::string& name = entry.relative_path;
  if (!name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
      name.find('\0') == std::string::npos) {
    const auto seen = logical_path_of_local(g_folder / "company" / name, g_folder);
    if (seen && seen->in_area) {
      fuzz::check(local_path(g_folder.native(), seen->logical).has_value(),
                  "what the walk uploads maps back into the folder", seen->logical);
    }
  }

  const std::string logical = logical_path(entry);
  const auto local = local_path(g_folder.native(), logical);
  if (!local) return 0;
  const std::string text = local->native();
  fuzz::check(text.starts_with(g_folder.native() + "/"), "a local path starts in the folder", text);
  for (const auto& part : *local) fuzz::check(part != "..", "a local path has no '..' component", text);

  if (!runs_through_link(g_folder.native(), logical)) {
    // Where a download's temporary file and parent directories would be created.
    const fs::path where = existing_ancestor(local->parent_path());
    fuzz::check(inside(where), "a path the link check allows stays in the folder", text);
  }

  // The walk sees a name with its separators collapsed; compare only where nothing collapses.
  const bool plain = is_valid_utf8(logical) && logical.find('\\') == std::string::npos &&
                     logical.find("//") == std::string::npos && !logical.ends_with("/");
  if (plain) {
    const auto back = logical_path_of_local(*local, g_folder);
    fuzz::check(back.has_value(), "a file written for a feed entry is seen by the walk", text);
    fuzz::check(back->logical == logical, "the walk maps the file back to its logical path", back->logical);
    fuzz::check(back->in_area == (logical.starts_with("company/") || logical.starts_with("user/")),
                "the area test agrees with the logical path", logical);
  }
  return 0;
}
