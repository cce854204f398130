#include "api_client/transfer_streams.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "common/os_error.hpp"
#include "common/secrets.hpp"

namespace orbitfolio {

namespace {

constexpr size_t kNonceDigits = 32;
constexpr size_t kMarkDigits = 32;  // 128 bits
// From this size on a finished body's write-out starts when it is closed (see finish()).
constexpr uint64_t kEarlyWriteOutBytes = 1 << 20;

std::string partial_download_mark(std::string_view key, std::string_view nonce, std::string_view place) {
  std::string message(nonce);
  message.push_back('\0');  // no nonce and place can run into another pair's
  message.append(place);
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac.data(), &length);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string mark;
  for (unsigned int i = 0; i < length && mark.size() < kMarkDigits; ++i) {
    mark.push_back(kHex[mac[i] >> 4]);
    mark.push_back(kHex[mac[i] & 0xF]);
  }
  return mark;
}

const std::string& process_partial_key() {
  static const std::string key = random_hex(32);
  return key;
}

}  // namespace

std::string partial_download_name(std::string_view key, std::string_view place) {
  const std::string nonce = random_hex(kNonceDigits);
  return std::string(kPartialDownloadPrefix) + nonce + partial_download_mark(key, nonce, place);
}

bool is_own_partial_download(std::string_view file_name, std::string_view key, std::string_view place) {
  if (!file_name.starts_with(kPartialDownloadPrefix)) return false;
  const std::string_view rest = file_name.substr(kPartialDownloadPrefix.size());
  if (rest.size() != kNonceDigits + kMarkDigits) return false;
  const std::string expected = partial_download_mark(key, rest.substr(0, kNonceDigits), place);
  return CRYPTO_memcmp(expected.data(), rest.data() + kNonceDigits, kMarkDigits) == 0;
}

// --- SwappedOut ---------------------------------------------------------------------------

SwappedOut::SwappedOut(int dir_fd, std::string name, std::string target, std::optional<FileStamp> stamp)
    : dir_fd_(dir_fd), name_(std::move(name)), target_(std::move(target)), stamp_(stamp) {}

SwappedOut::SwappedOut(SwappedOut&& other) noexcept
    : dir_fd_(other.dir_fd_),
      name_(std::move(other.name_)),
      target_(std::move(other.target_)),
      stamp_(other.stamp_) {
  other.dir_fd_ = -1;
  other.name_.clear();
}

SwappedOut::~SwappedOut() {
  discard();
  if (dir_fd_ >= 0) ::close(dir_fd_);
}

Result<FileReader> SwappedOut::open() const {
  return FileReader::adopt(::openat(dir_fd_, name_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW));
}

Result<void> SwappedOut::keep_as(const std::string& name) {
  if (name_.empty()) return Error{os_error_message(ENOENT)};
  if (::renameat2(dir_fd_, name_.c_str(), dir_fd_, name.c_str(), RENAME_NOREPLACE) != 0) {
    return Error{os_error_message(errno)};
  }
  name_.clear();
  return {};
}

Result<void> SwappedOut::put_back() {
  if (name_.empty()) return Error{os_error_message(ENOENT)};
  if (::renameat2(dir_fd_, name_.c_str(), dir_fd_, target_.c_str(), RENAME_EXCHANGE) != 0) {
    return Error{os_error_message(errno)};
  }
  discard();  // the temporary name holds the new version now
  return {};
}

void SwappedOut::discard() {
  if (!name_.empty()) (void)::unlinkat(dir_fd_, name_.c_str(), 0);
  name_.clear();
}

// --- FetchedFile --------------------------------------------------------------------------

FetchedFile::FetchedFile(int dir_fd, std::string temp_name, DownloadTarget target, std::string etag,
                         std::string sha1, uint64_t size, bool target_was_free)
    : dir_fd_(dir_fd),
      temp_name_(std::move(temp_name)),
      target_(std::move(target)),
      etag_(std::move(etag)),
      sha1_(std::move(sha1)),
      size_(size),
      target_was_free_(target_was_free) {
  target_.dir_fd = -1;  // the caller's; ours is dir_fd_
}

FetchedFile::FetchedFile(FetchedFile&& other) noexcept
    : dir_fd_(other.dir_fd_),
      temp_name_(std::move(other.temp_name_)),
      target_(std::move(other.target_)),
      etag_(std::move(other.etag_)),
      sha1_(std::move(other.sha1_)),
      size_(other.size_),
      target_was_free_(other.target_was_free_),
      done_(other.done_) {
  other.dir_fd_ = -1;
  other.done_ = true;
}

FetchedFile::~FetchedFile() {
  if (!done_) ::unlinkat(dir_fd_, temp_name_.c_str(), 0);
  if (dir_fd_ >= 0) ::close(dir_fd_);
}

Result<FileReader> FetchedFile::open() const {
  if (done_) return Error{os_error_message(ENOENT)};
  return FileReader::adopt(
      ::openat(dir_fd_, temp_name_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW));
}

Result<std::optional<SwappedOut>> FetchedFile::commit() {
  if (done_) return Error{"download already committed"};
  const char* temp = temp_name_.c_str();
  const char* target = target_.name.c_str();
  const auto fail = [&](int err) -> Result<std::optional<SwappedOut>> {
    done_ = true;
    ::unlinkat(dir_fd_, temp, 0);
    return Error{os_error_message(err)};
  };
  // A name that is free takes the body without an exchange; one that fills up meanwhile is
  // exchanged on the next try. Two rounds cover one such race; more means someone keeps
  // creating and removing the name, and the entry comes again next run. A name that was free
  // when the body was finished is tried as free first: both steps refuse to clobber, so the
  // order only saves the call that fails.
  if (target_was_free_ && ::renameat2(dir_fd_, temp, dir_fd_, target, RENAME_NOREPLACE) == 0) {
    done_ = true;
    return std::optional<SwappedOut>{};
  }
  if (target_was_free_ && errno != EEXIST) return fail(errno);
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (::renameat2(dir_fd_, temp, dir_fd_, target, RENAME_EXCHANGE) == 0) {
      // The old file now has the temporary name, the body the target's.
      struct stat st {};
      const bool seen = ::fstatat(dir_fd_, temp, &st, AT_SYMLINK_NOFOLLOW) == 0;
      if (seen && S_ISDIR(st.st_mode)) {
        // A directory never gives way to a file: put both back.
        (void)::renameat2(dir_fd_, temp, dir_fd_, target, RENAME_EXCHANGE);
        return fail(EISDIR);
      }
      done_ = true;
      const int own_dir = ::fcntl(dir_fd_, F_DUPFD_CLOEXEC, 0);
      if (own_dir < 0) return std::optional<SwappedOut>{};  // left under our name: the next walk removes it
      return std::optional<SwappedOut>{SwappedOut(
          own_dir, temp_name_, target_.name, seen ? std::optional<FileStamp>(stamp_of(st)) : std::nullopt)};
    }
    if (errno != ENOENT) return fail(errno);
    if (::renameat2(dir_fd_, temp, dir_fd_, target, RENAME_NOREPLACE) == 0) {
      done_ = true;
      return std::optional<SwappedOut>{};
    }
    if (errno != EEXIST) return fail(errno);
  }
  return fail(EEXIST);
}

Result<FileStamp> FetchedFile::link_target_as(const std::string& name) const {
  if (::linkat(dir_fd_, target_.name.c_str(), dir_fd_, name.c_str(), 0) != 0)
    return Error{os_error_message(errno)};
  struct stat st {};
  if (::fstatat(dir_fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    const int err = errno;
    (void)::unlinkat(dir_fd_, name.c_str(), 0);
    return Error{os_error_message(err)};
  }
  return stamp_of(st);
}

void FetchedFile::unlink_name(const std::string& name, const FileStamp& linked) const {
  struct stat st {};
  if (::fstatat(dir_fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      static_cast<uint64_t>(st.st_ino) == linked.inode && static_cast<uint64_t>(st.st_dev) == linked.device) {
    (void)::unlinkat(dir_fd_, name.c_str(), 0);
  }
}

// --- DownloadSink -------------------------------------------------------------------------

DownloadSink::DownloadSink(std::string key, mode_t umask, DownloadTarget target, std::string place)
    : key_(std::move(key)), umask_(umask), target_(std::move(target)), place_(std::move(place)) {}

DownloadSink::~DownloadSink() {
  discard();
}

void DownloadSink::discard() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!temp_.empty()) ::unlinkat(target_.dir_fd, temp_.c_str(), 0);
  temp_.clear();
}

bool DownloadSink::open_temp() {
  for (int attempt = 0; attempt < 16; ++attempt) {
    auto candidate = partial_download_name(key_.empty() ? process_partial_key() : key_, place_);
    // Private while it fills; finish() gives it its final mode.
    fd_ = ::openat(target_.dir_fd, candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                   0600);
    if (fd_ >= 0) {
      temp_ = candidate;
      return true;
    }
    if (errno != EEXIST) break;
  }
  error_ = os_error_message(errno);
  return false;
}

bool DownloadSink::write(const char* data, size_t n) {
  if (fd_ < 0 && !open_temp()) return false;
  size_t done = 0;
  while (done < n) {
    const ssize_t w = ::write(fd_, data + done, n - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      error_ = os_error_message(errno);
      return false;
    }
    done += static_cast<size_t>(w);
  }
  digest_.update(data, n);
  size_ += n;
  return true;
}

bool DownloadSink::finish() {
  if (fd_ < 0 && !open_temp()) return false;
  // Keeps the mode of the file it replaces, as an in-place rewrite would; a new file gets 0666
  // less the umask like any file the user creates. The owner may always read and write it: a
  // file that was made unreadable must not turn every later run into a failure on it.
  struct stat st {};
  const bool found = ::fstatat(target_.dir_fd, target_.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  target_was_free_ = !found;
  const bool replaces_a_file = found && S_ISREG(st.st_mode);
  const mode_t mode = (replaces_a_file ? st.st_mode & 07777 : 0666 & ~umask_) | S_IRUSR | S_IWUSR;
  if (::fchmod(fd_, mode) != 0) {
    error_ = os_error_message(errno);
    return false;
  }
  // The run makes the batch durable with one flush before its index records it: ext4 keeps a
  // new file's data in memory for up to half a minute after the rename is on disk, and a power
  // cut would leave an empty file that the next run took for the user's edit. A large body's
  // write-out starts now, while the next one arrives, so that the flush does not wait for all
  // of it; for a small one the call cost more than the flush saved (bench A: 0.6 s of 10,000
  // files of 4 KiB, against 0.1 s more spent in the batch flushes).
  if (size_ >= kEarlyWriteOutBytes) (void)::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
  if (::close(fd_) != 0) {
    fd_ = -1;
    error_ = os_error_message(errno);
    return false;
  }
  fd_ = -1;
  return true;
}

FetchedFile DownloadSink::release(std::string etag) {
  const int own_dir = ::fcntl(target_.dir_fd, F_DUPFD_CLOEXEC, 0);
  FetchedFile fetched(own_dir, temp_, target_, std::move(etag), digest_.hex_digest(), size_,
                      target_was_free_);
  temp_.clear();  // the FetchedFile owns the temporary file now
  return fetched;
}

// --- UploadSource -------------------------------------------------------------------------

UploadSource::UploadSource(FileReader reader) : reader_(std::move(reader)), first_(reader_.stamp()) {}

namespace {

// Whether the file was written to since `first`: any write moves size, mtime or ctime.
bool moved(const std::optional<FileStamp>& first, const std::optional<FileStamp>& now) {
  return !first || !now || first->size != now->size || first->mtime_ns != now->mtime_ns ||
         first->ctime_ns != now->ctime_ns;
}

}  // namespace

std::optional<size_t> UploadSource::read(char* buffer, size_t capacity) {
  const uint64_t left = reader_.size() - sent_;
  const size_t want = static_cast<size_t>(std::min<uint64_t>(left, capacity));
  if (want == 0) return 0;
  size_t got = 0;
  while (got < want) {
    auto n = reader_.read(buffer + got, want - got);
    // A file that shrank or failed under us must not go out as a shorter body.
    if (!n) return std::nullopt;
    if (*n == 0) {
      changed_ = true;
      return std::nullopt;
    }
    got += *n;
  }
  // The last bytes go out only if nothing wrote to the file since its first byte was read.
  if (sent_ + got == reader_.size() && moved(first_, reader_.stamp())) {
    changed_ = true;
    return std::nullopt;
  }
  digest_.update(buffer, got);
  sent_ += got;
  return got;
}

}  // namespace orbitfolio
