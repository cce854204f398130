#include "common/fs_util.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "common/os_error.hpp"

namespace orbitfolio {

namespace {

constexpr std::string_view kTemporaryInfix = ".tmp-";

// The pid in a temporary's name after "<name>.tmp-": "<pid>-<n>", digits only.
std::optional<pid_t> writer_of(std::string_view rest) {
  const auto dash = rest.find('-');
  if (dash == std::string_view::npos || dash == 0 || dash > 9 || dash + 1 == rest.size()) return std::nullopt;
  const auto digits = [](std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (!digits(rest.substr(0, dash)) || !digits(rest.substr(dash + 1))) return std::nullopt;
  return static_cast<pid_t>(std::stol(std::string(rest.substr(0, dash))));
}

// Only a writer that no longer runs has abandoned its temporary: one that runs (or whose pid
// another process has taken meanwhile) may be about to rename it, so it stays.
void remove_abandoned_temporaries(const std::filesystem::path& target) {
  const std::string prefix = target.filename().string() + std::string(kTemporaryInfix);
  const std::filesystem::path parent = target.has_parent_path() ? target.parent_path() : ".";
  std::error_code ec;
  for (std::filesystem::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix)) continue;
    const auto writer = writer_of(std::string_view(name).substr(prefix.size()));
    if (!writer || *writer == ::getpid() || ::kill(*writer, 0) == 0 || errno != ESRCH) continue;
    ::unlink(it->path().c_str());
  }
}

}  // namespace

Result<void> write_file_atomically(const std::filesystem::path& target, std::string_view content,
                                   mode_t mode) {
  static std::atomic<unsigned> counter{0};
  remove_abandoned_temporaries(target);
  std::filesystem::path temp = target;
  temp += std::string(kTemporaryInfix) + std::to_string(::getpid()) + "-" + std::to_string(counter++);

  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return Error{os_error_message(errno)};
  const auto fail = [&](int err) -> Result<void> {
    ::close(fd);
    ::unlink(temp.c_str());
    return Error{os_error_message(err)};
  };
  size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    done += static_cast<size_t>(n);
  }
  // Flushed before the rename: after a power cut the name must not point at empty blocks.
  if (::fsync(fd) != 0) return fail(errno);
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return Error{os_error_message(err)};
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return Error{os_error_message(err)};
  }
  // The new name is durable only once its directory is: until then a power cut can bring back
  // the old file, or none.
  const std::filesystem::path parent = target.has_parent_path() ? target.parent_path() : ".";
  const int dir = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return Error{os_error_message(errno)};
  const int synced = ::fsync(dir);
  const int err = errno;
  ::close(dir);
  if (synced != 0) return Error{os_error_message(err)};
  return {};
}

mode_t process_umask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("Umask:"))
      return static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8) & 0777);
  }
  // Without /proc: assume the strictest common mask rather than guessing a looser one.
  return 077;
}

Result<std::optional<mode_t>> make_private(const std::filesystem::path& path) {
  // Opened without following a link, then changed through the descriptor: a link planted in
  // place of the file must not redirect the chmod to something else.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    // Missing, a link, or a socket (which cannot be opened): nothing of ours to tighten.
    if (errno == ENOENT || errno == ELOOP || errno == ENXIO) return std::optional<mode_t>{};
    return Error{os_error_message(errno)};
  }
  struct stat st {};
  std::optional<mode_t> before;
  int err = 0;
  if (::fstat(fd, &st) != 0) {
    err = errno;
  } else if ((S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) && (st.st_mode & 077) != 0) {
    if (::fchmod(fd, st.st_mode & 07700) != 0) {
      err = errno;
    } else {
      before = st.st_mode & 07777;
    }
  }
  ::close(fd);
  if (err != 0) return Error{os_error_message(err)};
  return before;
}

Result<void> create_private_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  if (dir.has_parent_path()) std::filesystem::create_directories(dir.parent_path(), ec);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Error{os_error_message(errno)};
  return {};
}

Result<void> ensure_private_file(const std::filesystem::path& file) {
  const int fd =
      ::open(file.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0) return Error{os_error_message(errno)};
  struct stat st {};
  int err = 0;
  if (::fstat(fd, &st) != 0) {
    err = errno;
  } else if ((st.st_mode & 077) != 0 && ::fchmod(fd, st.st_mode & 07700) != 0) {
    err = errno;
  }
  ::close(fd);
  if (err != 0) return Error{os_error_message(err)};
  return {};
}

std::optional<std::string> env_var(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::string join_path(std::string_view base, std::string_view name) {
  std::string out(base);
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

}  // namespace orbitfolio
