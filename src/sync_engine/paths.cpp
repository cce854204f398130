#include "sync_engine/paths.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "common/file_reader.hpp"
#include "common/fs_util.hpp"
#include "common/sha1.hpp"
#include "common/utf8.hpp"

namespace orbitfolio {

std::string logical_path(const ChangeEntry& entry) {
  const std::string& rel = entry.relative_path;
  if (entry.scope == "user") {
    if (entry.user_id) {
      std::string base = "user/" + std::to_string(*entry.user_id);
      return rel.empty() ? base : base + "/" + rel;
    }
    return "user/" + rel;
  }
  return rel.empty() ? std::string("company") : "company/" + rel;
}

std::optional<std::filesystem::path> local_path(std::string_view sync_folder, std::string_view logical) {
  if (logical.find('\0') != std::string_view::npos) return std::nullopt;
  size_t start = 0;
  while (start <= logical.size()) {
    size_t end = logical.find('/', start);
    if (end == std::string_view::npos) end = logical.size();
    if (logical.substr(start, end - start) == "..") return std::nullopt;
    start = end + 1;
  }
  return std::filesystem::path(join_path(sync_folder, logical));
}

namespace {
// The part of `walked` below `folder` when it is plainly the folder, one "/" and single-"/"
// separated names: what the walk builds, and then the same as joining the components below the
// folder, without taking the path apart (which costs an allocation per component, for every
// file of every run). nullopt where only the component by component comparison can tell.
std::optional<std::string_view> plainly_below(const std::string& walked, const std::string& folder) {
  if (folder.empty() || folder.back() == '/' || walked.size() <= folder.size() + 1) return std::nullopt;
  if (walked.compare(0, folder.size(), folder) != 0 || walked[folder.size()] != '/') return std::nullopt;
  const std::string_view rest = std::string_view(walked).substr(folder.size() + 1);
  if (rest.find("//") != std::string_view::npos || rest.front() == '/' || rest.back() == '/') {
    return std::nullopt;
  }
  return rest;
}
// The logical path of what lies at `rest` below the folder, if it may have one.
std::optional<LocalCandidate> candidate_of(std::string rest) {
  if (rest.empty() || !is_valid_utf8(rest)) return std::nullopt;
  for (char& c : rest) {
    if (c == '\\') c = '/';
  }
  // Read with backslashes as separators, "..\..\x" would go up as a path out of the area;
  // its own feed entry would then be refused in every later run.
  if (!local_path("", rest)) return std::nullopt;
  const bool in_area = rest.starts_with("company/") || rest.starts_with("user/");
  return LocalCandidate{std::move(rest), in_area};
}
}  // namespace

std::optional<LocalCandidate> logical_path_of_local(const std::filesystem::path& walked,
                                                    const std::filesystem::path& sync_folder) {
  if (const auto rest = plainly_below(walked.native(), sync_folder.native())) {
    return candidate_of(std::string(*rest));
  }
  auto w = walked.begin();
  for (auto f = sync_folder.begin(); f != sync_folder.end(); ++f) {
    // A trailing "/" on the folder shows up as an empty last component.
    if (f->empty() && std::next(f) == sync_folder.end()) break;
    if (w == walked.end() || *w != *f) return std::nullopt;
    ++w;
  }
  std::string rest;
  for (; w != walked.end(); ++w) {
    if (!rest.empty()) rest.push_back('/');
    rest += w->native();
  }
  return candidate_of(std::move(rest));
}

bool runs_through_link(std::string_view sync_folder, std::string_view logical) {
  std::string prefix(sync_folder);
  size_t start = 0;
  for (;;) {
    const size_t slash = logical.find('/', start);
    if (slash == std::string_view::npos) return false;  // what is left is the final component
    prefix = join_path(prefix, logical.substr(start, slash - start));
    start = slash + 1;
    struct stat st {};
    if (::lstat(prefix.c_str(), &st) != 0) return false;  // nothing below it exists yet
    if (S_ISLNK(st.st_mode)) return true;
  }
}

namespace {
Result<std::string> digest_of(FileReader& reader) {
  // Large reads keep OpenSSL's SHA-1 at memory speed; the buffer bounds memory for any size.
  constexpr size_t kChunk = 1 << 20;
  // One buffer per thread, never zeroed: a walk hashes thousands of small files, and clearing
  // a fresh megabyte for each cost more than hashing them.
  thread_local const std::unique_ptr<unsigned char[]> buffer(new unsigned char[kChunk]);
  Sha1 digest;
  for (;;) {
    auto n = reader.read(buffer.get(), kChunk);
    if (!n) return Error{n.error()};
    if (*n == 0) break;
    digest.update(buffer.get(), *n);
  }
  return digest.hex_digest();
}
}  // namespace

Result<std::string> file_sha1(const std::filesystem::path& path) {
  auto reader = FileReader::open(path);
  if (!reader) return Error{reader.error()};
  return digest_of(*reader);
}

Result<HashedFile> hash_file(FileReader reader, const std::filesystem::path& path) {
  const auto before = reader.stamp();
  auto digest = digest_of(reader);
  if (!digest) return Error{digest.error()};
  HashedFile hashed{std::move(*digest), std::nullopt};
  const auto after = reader.stamp();
  if (before && before == after && before == file_stamp(path)) hashed.stamp = before;
  return hashed;
}

bool holds_only_zeros(FileReader reader) {
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    auto n = reader.read(buffer.data(), buffer.size());
    if (!n) return false;
    if (*n == 0) return true;
    if (std::any_of(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n),
                    [](char c) { return c != 0; })) {
      return false;
    }
  }
}

}  // namespace orbitfolio
