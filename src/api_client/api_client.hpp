#pragma once

// The service's four requests over libcurl. One ApiClient serves one sync run and keeps its
// connection alive between requests; it is used from one thread at a time (a second thread
// gets a client of its own from another_connection()). No call retries, logs or throws; the
// token and the app password never appear in an error text.
//
// Every 3xx answer with a Location is a redirect. Redirects are followed by this client, not
// by libcurl, at most 10 in a row and only within the base URL's origin (scheme, host, port),
// keeping the method and body: the login body and the bearer token never go elsewhere, and no
// answer from another origin is taken as the service's. An upload follows none (its body
// streams from the file once). Any other redirect fails as "error following redirect for url
// ({})". A libcurl option refused at set-up fails the request before anything is sent.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "api_client/transfer_streams.hpp"
#include "api_client/wire.hpp"
#include "common/file_reader.hpp"
#include "common/result.hpp"

namespace orbitfolio {

// A connection that cannot be made in this time fails the request.
inline constexpr std::chrono::seconds kConnectTimeout{30};
// A transfer that moves no byte for this long fails: a silent service cannot hang a login or a
// run for ever. Long enough for a slow link; a whole request may take as long as it needs.
inline constexpr std::chrono::seconds kStallTimeout{60};

// What the client accepts from the service beyond the file bodies themselves: a hostile or
// broken service must not fill the memory with an endless answer.
inline constexpr uint64_t kMaxLoginAnswerBytes = 1024 * 1024;  // an HTML error page fits
inline constexpr uint64_t kMaxUploadAnswerBytes = 64 * 1024;   // never read, only drained

// The change feed must be whole within this time, redirects included: a service that sends
// an endless feed a few bytes at a time never stalls, so the stall timeout alone would let it
// hold a run for ever. A feed at the size limit below needs about 3.5 minutes at 10 Mbit/s.
inline constexpr std::chrono::seconds kFeedDeadline{300};

struct HttpOptions {
  std::chrono::seconds connect_timeout = kConnectTimeout;
  std::chrono::seconds stall_timeout = kStallTimeout;
  std::chrono::seconds feed_deadline = kFeedDeadline;
  // A PEM file of trust anchors used instead of the system store; tests hand over their own CA.
  std::string extra_ca_file;
  // Asked about once a second and whenever bytes move, from the thread running the request;
  // answering true aborts the transfer under way ("request cancelled for url ({})"). Empty:
  // never cancelled.
  std::function<bool()> should_cancel;
  // The secret that marks this installation's temporary download files as its own (see
  // partial_download_name). Empty: a key of this process alone.
  std::string partial_download_key;
};

struct NotModified {};

// A small file's body fetched whole into memory ahead of its turn (downloads_ahead.hpp).
struct BodyInMemory {
  std::string etag;  // as FetchedFile::etag()
  std::string bytes;
};

// A change feed body is refused beyond this size: a service that never ends its answer must
// not fill the disk. 256 MiB holds a feed of a million entries at the 266 bytes each that a
// feed of 100,000 entries averages in the benchmark (26.6 MB), paths of 100 characters and
// more included; a first sync of an account that large is far beyond what the client serves.
inline constexpr uint64_t kMaxFeedBytes = uint64_t{256} << 20;

// A change feed body held in an unnamed temporary file (gone with the process, however it
// ends), so that a feed of any length costs the same memory.
class FeedBody {
 public:
  explicit FeedBody(int fd) : fd_(fd) {}
  ~FeedBody();
  FeedBody(FeedBody&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FeedBody& operator=(FeedBody&&) = delete;

  // Reads the whole body from its start, strictly (wire.hpp's read_changes); it may be read
  // any number of times. A broken body reads as "error decoding response body".
  Result<FeedSummary> read(const FeedEntryFn& on_entry) const;

 private:
  int fd_;
};

// kChangedWhileSending: the file was written to while it went out; the transfer was cut off
// before its last byte, so the service kept what it had.
enum class UploadOutcome { kUploaded, kPreconditionFailed, kChangedWhileSending };

struct UploadResult {
  UploadOutcome outcome = UploadOutcome::kUploaded;
  // Digest and length of the bytes that went out, which is what the service now holds even
  // when the file changed while it was being read.
  std::string sent_sha1;
  uint64_t sent_bytes = 0;
};

class ApiClient {
 public:
  // `base_url`: scheme and host, no trailing "/"; the request paths are appended to it.
  ApiClient(std::string base_url, std::string token, uint64_t customer_id, HttpOptions options = {});
  ~ApiClient();
  ApiClient(ApiClient&&) noexcept;
  ApiClient& operator=(ApiClient&&) noexcept;

  // POST /api/cloud/auth/login with a fresh connection. Errors: the transport message,
  // "Login fehlgeschlagen ({status}): {body text}" or "error decoding response body"; an
  // answer longer than kMaxLoginAnswerBytes is a body error.
  static Result<LoginResponse> login(const std::string& base_url, std::string_view email,
                                     std::string_view app_password, const HttpOptions& options = {});

  // The change feed since a position. Errors: transport, "changes failed: {status}",
  // "error decoding response body".
  Result<ChangesResponse> changes(int64_t since);

  // The same request, its body kept in an unnamed file in `spool_dir` instead of memory. Errors
  // as changes(), and "error reading response body for url (…): more than N bytes" for a body
  // over kMaxFeedBytes; the body itself is read by FeedBody::read.
  Result<FeedBody> fetch_changes(int64_t since, const std::filesystem::path& spool_dir);

  // Fetches a file into a temporary file beside `local` (parents created), sending
  // If-None-Match when a tag is given. Not modified on 304; "download failed: {status}"
  // for other non-success statuses; the target itself is not touched. The temporary file is
  // 0600 while the body arrives and gets the target's mode (or, for a new file, 0666 less the
  // umask) only once complete: a private file is never readable by others in between.
  Result<std::variant<NotModified, FetchedFile>> fetch(std::string_view logical,
                                                       const std::filesystem::path& local,
                                                       const std::optional<std::string>& etag);
  // The same into a name of a directory the caller holds open: the temporary file, the mode
  // lookup and the rename all go relative to it and follow no link.
  Result<std::variant<NotModified, FetchedFile>> fetch_at(std::string_view logical,
                                                          const DownloadTarget& target,
                                                          const std::optional<std::string>& etag);
  // An unconditional GET of a file whose body is at most `limit` bytes, held in memory. Errors
  // as fetch_at(), and "error reading response body for url (…): more than N bytes".
  Result<BodyInMemory> fetch_in_memory(std::string_view logical, uint64_t limit);
  // A body fetched into memory, written to a temporary file beside the target exactly as
  // fetch_at() would have received it.
  Result<FetchedFile> keep_at(std::string_view logical, const DownloadTarget& target,
                              const BodyInMemory& body);
  // fetch() and commit() in one: the downloaded tag, or nullopt for not modified.
  Result<std::optional<std::string>> download(std::string_view logical, const std::filesystem::path& local,
                                              const std::optional<std::string>& etag);

  // A client for the same service, account and options on a connection of its own, for use
  // from another thread; its requests are also cancelled while `also_cancel` answers true.
  ApiClient another_connection(std::function<bool()> also_cancel) const;

  // Streams the file as the body of a PUT, with If-Match when a tag is given and with
  // "If-None-Match: *" (create only) when none is. 412 is
  // kPreconditionFailed; other non-success statuses "upload failed: {status}"; a file that
  // cannot be opened fails before anything is sent. The answer's body is drained unread; one
  // longer than kMaxUploadAnswerBytes is a body error.
  Result<UploadResult> upload(std::string_view logical, const std::filesystem::path& local,
                              const std::optional<std::string>& etag);
  // The same for a file the caller opened.
  Result<UploadResult> upload(std::string_view logical, FileReader reader,
                              const std::optional<std::string>& etag);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orbitfolio
