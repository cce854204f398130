#include "api_client/api_client.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <ext/stdio_filebuf.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>

#include "api_client/http_text.hpp"
#include "common/file_reader.hpp"
#include "common/fs_util.hpp"
#include "common/os_error.hpp"
#include "common/secrets.hpp"
#include "common/sha1.hpp"
#include "common/strict_json.hpp"

namespace orbitfolio {

namespace {

constexpr long kMaxRedirects = 10;
constexpr uint64_t kTransferBufferSize = 512 * 1024;
constexpr uint64_t kMinUploadBufferSize = 16 * 1024;  // libcurl's own lower bound
constexpr const char* kDecodeError = "error decoding response body";

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool is_success(long status) {
  return status >= 200 && status <= 299;
}

// Header values travel as they are; a line break or NUL would let a value forge further
// headers, so such a value is never sent.
bool header_value_is_sendable(std::string_view value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() {
    // One of the lines may carry the bearer token.
    for (curl_slist* l = list; l; l = l->next) OPENSSL_cleanse(l->data, std::strlen(l->data));
    curl_slist_free_all(list);
  }
  void add(const std::string& line) { list = curl_slist_append(list, line.c_str()); }
};

// An answer body kept in memory (or only counted, when `text` is null) up to a limit; a
// longer one aborts the transfer.
struct CappedBody {
  std::string* text = nullptr;
  uint64_t limit = 0;
  uint64_t seen = 0;
  bool exceeded = false;

  static size_t on_data(char* data, size_t size, size_t count, void* user) {
    auto* body = static_cast<CappedBody*>(user);
    const size_t n = size * count;
    body->seen += n;
    if (body->seen > body->limit) {
      body->exceeded = true;
      return 0;
    }
    if (body->text) body->text->append(data, n);
    return n;
  }
};

// "scheme://host:port" with the default port filled in, or nullopt for a URL that does not
// parse. `relative` is resolved against `base` the way libcurl resolves a Location.
std::optional<std::string> origin_of(const char* base, const std::string& relative = {}) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, base, 0) != CURLUE_OK) return std::nullopt;
  if (!relative.empty() && curl_url_set(u.get(), CURLUPART_URL, relative.c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  std::string parts[3];
  const CURLUPart which[3] = {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT};
  for (int i = 0; i < 3; ++i) {
    char* part = nullptr;
    if (curl_url_get(u.get(), which[i], &part, CURLU_DEFAULT_PORT) != CURLUE_OK) return std::nullopt;
    parts[i] = ascii_lower(part);
    curl_free(part);
  }
  return parts[0] + "://" + parts[1] + ":" + parts[2];
}

std::string trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

// A redirect's own body is never used; a longer one is taken for a hostile answer.
constexpr uint64_t kMaxRedirectBodyBytes = 64 * 1024;

bool is_redirect_status(long status) {
  return status >= 300 && status <= 399;
}

// What one request's set-up and transfer learned besides the answer. libcurl hands it back
// through CURLINFO_PRIVATE, so every request of this file reports these the same way.
//
// Redirects are followed here, not by libcurl: libcurl follows a Location on any 3xx (300,
// 304, 305, 306 and unnamed codes too) and would re-post a login body wherever it points.
// Every 3xx answer with a Location is a redirect; its target must keep the first URL's
// origin (scheme, host and port) or the request fails.
struct RequestState {
  CURL* handle = nullptr;
  std::string origin;  // of the request's first URL; redirects must stay in it
  const std::function<bool()>* should_cancel = nullptr;
  std::optional<std::string> refused_option;  // "CURLOPT_X: libcurl's reason"
  bool may_follow = true;                     // false where the body cannot be sent a second time
  bool redirect_refused = false;
  bool cancelled = false;
  long header_status = 0;              // of the answer whose header lines are arriving
  bool header_redirect = false;        // that answer is a 3xx with a Location
  uint64_t redirect_body = 0;          // bytes of a redirect's body passed over
  curl_write_callback sink = nullptr;  // the request's own receiver of answer bodies
  void* sink_data = nullptr;
  // When the whole exchange, redirects included, must be over; none: no overall limit.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::chrono::seconds deadline_span{0};
  bool deadline_passed = false;

  // Every option goes through here: an option the library does not know or refuses (an older
  // libcurl without CURLOPT_PROTOCOLS_STR, say) must not silently drop a restriction.
  template <typename T>
  void set(CURLoption option, T value) {
    const CURLcode rc = curl_easy_setopt(handle, option, value);
    if (rc == CURLE_OK || refused_option) return;
    const curl_easyoption* described = curl_easy_option_by_id(option);
    const std::string name = described ? std::string("CURLOPT_") + described->name
                                       : "option " + std::to_string(static_cast<int>(option));
    refused_option = name + ": " + curl_easy_strerror(rc);
  }

  // The request's body receiver; a redirect's body never reaches it.
  void set_sink(curl_write_callback fn, void* data) {
    sink = fn;
    sink_data = data;
    set(CURLOPT_WRITEFUNCTION, RequestState::on_body);
    set(CURLOPT_WRITEDATA, static_cast<void*>(this));
  }

  // Header lines arrive before the body: a redirect that leaves the origin is refused here,
  // before a byte of its body is read.
  static size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* state = static_cast<RequestState*>(user);
    const std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
      const auto space = line.find(' ');
      state->header_status =
          space == std::string_view::npos ? 0 : std::atol(std::string(line.substr(space + 1, 3)).c_str());
      state->header_redirect = false;
      return size * count;
    }
    const auto colon = line.find(':');
    if (!is_redirect_status(state->header_status) || colon == std::string_view::npos ||
        ascii_lower(line.substr(0, colon)) != "location") {
      return size * count;
    }
    state->header_redirect = true;
    const char* current = nullptr;
    curl_easy_getinfo(state->handle, CURLINFO_EFFECTIVE_URL, &current);
    const auto target = origin_of(current ? current : "", trim(line.substr(colon + 1)));
    if (state->may_follow && target && *target == state->origin) return size * count;
    state->redirect_refused = true;
    return 0;
  }

  static size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* state = static_cast<RequestState*>(user);
    const size_t n = size * count;
    if (!state->header_redirect) return state->sink ? state->sink(data, size, count, state->sink_data) : n;
    state->redirect_body += n;
    if (state->redirect_body <= kMaxRedirectBodyBytes) return n;
    state->redirect_refused = true;
    return 0;
  }

  static int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* state = static_cast<RequestState*>(user);
    if (!(*state->should_cancel)()) return 0;
    state->cancelled = true;
    return 1;
  }
};

// What one exchange produced, before the request's own rules apply.
struct Exchange {
  CURLcode code = CURLE_OK;
  long status = 0;
  const RequestState* state = nullptr;
};

// Starts a request's set-up on a fresh or reset handle; `state` must outlive the transfer.
void set_common_options(CURL* h, const HttpOptions& o, const std::string& url, RequestState& state) {
  state = RequestState{};
  state.handle = h;
  state.origin = origin_of(url.c_str()).value_or("");
  state.set(CURLOPT_PRIVATE, static_cast<void*>(&state));
  state.set(CURLOPT_URL, url.c_str());
  state.set(CURLOPT_NOSIGNAL, 1L);
  // The base URL's own scheme only: an https service must never be followed to plain http.
  state.set(CURLOPT_PROTOCOLS_STR, url.starts_with("https:") ? "https" : "http");
  state.set(CURLOPT_HEADERFUNCTION, RequestState::on_header);
  state.set(CURLOPT_HEADERDATA, static_cast<void*>(&state));
  state.set_sink(nullptr, nullptr);
  state.set(CURLOPT_CONNECTTIMEOUT, static_cast<long>(o.connect_timeout.count()));
  state.set(CURLOPT_LOW_SPEED_LIMIT, 1L);
  state.set(CURLOPT_LOW_SPEED_TIME, static_cast<long>(o.stall_timeout.count()));
  if (!o.extra_ca_file.empty()) state.set(CURLOPT_CAINFO, o.extra_ca_file.c_str());
  // Larger pieces than libcurl's 16 KiB default: a gigabyte then costs thousands of system
  // calls instead of tens of thousands.
  state.set(CURLOPT_BUFFERSIZE, static_cast<long>(kTransferBufferSize));
  if (o.should_cancel) {
    state.should_cancel = &o.should_cancel;
    state.set(CURLOPT_XFERINFOFUNCTION, RequestState::on_progress);
    state.set(CURLOPT_XFERINFODATA, static_cast<void*>(&state));
    state.set(CURLOPT_NOPROGRESS, 0L);
  }
}

// The transfer, following at most kMaxRedirects redirects within the origin. The method and
// body stay as they were (a login is posted again, to its own service only).
Exchange perform(CURL* h) {
  Exchange e;
  char* private_data = nullptr;
  curl_easy_getinfo(h, CURLINFO_PRIVATE, &private_data);
  auto* state = reinterpret_cast<RequestState*>(private_data);
  e.state = state;
  if (state && state->refused_option) {
    e.code = CURLE_FAILED_INIT;
    return e;
  }
  for (long hops = 0;; ++hops) {
    if (state && state->deadline) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(*state->deadline - std::chrono::steady_clock::now());
      // libcurl takes 0 for "no limit".
      state->set(CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(left.count(), 1)));
    }
    e.code = curl_easy_perform(h);
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &e.status);
    if (e.code == CURLE_OPERATION_TIMEDOUT && state && state->deadline) {
      // libcurl counts its limit in whole milliseconds from its own clock readings and may end
      // the transfer a moment before our deadline. The only other time-out, the stall limit,
      // ending within that margin of the deadline would make either message true.
      constexpr auto kCurlClockMargin = std::chrono::milliseconds(20);
      state->deadline_passed = std::chrono::steady_clock::now() + kCurlClockMargin >= *state->deadline;
    }
    if (e.code != CURLE_OK || !state || !state->header_redirect) return e;
    char* next = nullptr;
    curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &next);
    if (hops == kMaxRedirects || !next || origin_of(next) != state->origin) {
      state->redirect_refused = hops < kMaxRedirects;
      e.code = CURLE_TOO_MANY_REDIRECTS;
      return e;
    }
    const std::string target = next;  // libcurl's copy changes with the next transfer
    state->header_redirect = false;
    state->redirect_body = 0;
    state->set(CURLOPT_URL, target.c_str());
    if (state->refused_option) {
      e.code = CURLE_FAILED_INIT;
      return e;
    }
  }
}

// The HTTP client's own message for a failed exchange; the URL carries no secret.
Error transport_error(const Exchange& e, const std::string& url) {
  if (e.state && e.state->refused_option) {
    return Error{"error building request for url (" + url + "): " + *e.state->refused_option};
  }
  if (e.state && e.state->cancelled) return Error{"request cancelled for url (" + url + ")"};
  if (e.state && e.state->deadline_passed) {
    return Error{"error reading response body for url (" + url + "): not complete after " +
                 std::to_string(e.state->deadline_span.count()) + " s"};
  }
  if (e.code == CURLE_TOO_MANY_REDIRECTS || (e.state && e.state->redirect_refused)) {
    return Error{"error following redirect for url (" + url + ")"};
  }
  if (e.status != 0) return Error{"error reading response body for url (" + url + ")"};
  return Error{"error sending request for url (" + url + ")"};
}

Error body_too_large(const std::string& url, uint64_t limit) {
  return Error{"error reading response body for url (" + url + "): more than " + std::to_string(limit) +
               " bytes"};
}

// libcurl's ends of the transfer streams.
size_t receive_download(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<std::pair<CURL*, DownloadSink*>*>(user);
  long status = 0;
  curl_easy_getinfo(sink->first, CURLINFO_RESPONSE_CODE, &status);
  if (!is_success(status)) return size * count;  // an error body is not kept
  return sink->second->write(data, size * count) ? size * count : 0;
}

size_t send_upload(char* buffer, size_t size, size_t count, void* user) {
  const auto n = static_cast<UploadSource*>(user)->read(buffer, size * count);
  return n ? *n : CURL_READFUNC_ABORT;
}

}  // namespace

struct ApiClient::Impl {
  std::string base_url;
  std::string token;
  uint64_t customer_id = 0;
  HttpOptions options;
  CURL* handle = nullptr;
  RequestState state;  // of the request under way
  // Read once per client: a first sync writes thousands of files, and reading the mask from
  // /proc for each cost a tenth of its CPU.
  mode_t umask = process_umask();

  ~Impl() {
    if (handle) curl_easy_cleanup(handle);
    secure_wipe(token);
  }

  // One handle for the run: reset between requests keeps its connection cache alive.
  CURL* fresh_request(const std::string& url) {
    if (!handle) handle = curl_easy_init();
    curl_easy_reset(handle);
    set_common_options(handle, options, url, state);
    return handle;
  }

  std::string file_url(std::string_view logical) const {
    return base_url + "/api/cloud/file?customer_id=" + std::to_string(customer_id) +
           "&path=" + encode_path_param(logical);
  }

  bool add_auth(HeaderList& headers) const {
    if (!header_value_is_sendable(token)) return false;
    headers.add("Authorization: Bearer " + token);
    return true;
  }
};

ApiClient::ApiClient(std::string base_url, std::string token, uint64_t customer_id, HttpOptions options)
    : impl_(std::make_unique<Impl>()) {
  global_init();
  impl_->base_url = std::move(base_url);
  impl_->token = std::move(token);
  impl_->customer_id = customer_id;
  impl_->options = std::move(options);
}
ApiClient::~ApiClient() = default;
ApiClient::ApiClient(ApiClient&&) noexcept = default;
ApiClient& ApiClient::operator=(ApiClient&&) noexcept = default;

Result<LoginResponse> ApiClient::login(const std::string& base_url, std::string_view email,
                                       std::string_view app_password, const HttpOptions& options) {
  global_init();
  const std::string url = base_url + "/api/cloud/auth/login";
  std::string body =
      "{\"app_password\":" + json_quote(app_password) + ",\"email\":" + json_quote(email) + "}";
  const WipeOnExit wipe_body(body);
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), curl_easy_cleanup);
  CURL* h = handle.get();
  RequestState state;
  set_common_options(h, options, url, state);
  HeaderList headers;
  headers.add("Content-Type: application/json");
  state.set(CURLOPT_HTTPHEADER, headers.list);
  state.set(CURLOPT_POST, 1L);
  state.set(CURLOPT_POSTFIELDS, body.data());
  state.set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  std::string response;
  CappedBody sink{&response, kMaxLoginAnswerBytes};
  state.set_sink(CappedBody::on_data, &sink);
  const Exchange e = perform(h);
  if (sink.exceeded) return body_too_large(url, kMaxLoginAnswerBytes);
  if (e.code != CURLE_OK) return transport_error(e, url);
  if (is_success(e.status)) {
    auto parsed = parse_login_response(response);
    if (!parsed) return Error{kDecodeError};
    return parsed;
  }
  const char* content_type = nullptr;
  curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &content_type);
  return Error{"Login fehlgeschlagen (" + status_text(e.status) +
               "): " + decode_body_text(response, content_type ? content_type : "")};
}

Result<ChangesResponse> ApiClient::changes(int64_t since) {
  std::error_code ec;
  auto spool_dir = std::filesystem::temp_directory_path(ec);
  if (ec) spool_dir = "/tmp";
  auto body = fetch_changes(since, spool_dir);
  if (!body) return Error{body.error()};
  ChangesResponse feed;
  auto summary = body->read([&feed](ChangeEntry&& entry) {
    feed.changes.push_back(std::move(entry));
    return true;
  });
  if (!summary) return Error{summary.error()};
  feed.current_revision = summary->current_revision;
  return feed;
}

namespace {

// Receives the feed body into an unnamed file, refusing to go past the size bound.
struct SpoolSink {
  int fd = -1;
  uint64_t size = 0;
  bool too_large = false;
  std::optional<std::string> error;

  static size_t on_data(char* data, size_t size, size_t count, void* user) {
    auto* sink = static_cast<SpoolSink*>(user);
    const size_t n = size * count;
    if (sink->size + n > kMaxFeedBytes) {
      sink->too_large = true;
      return 0;
    }
    for (size_t done = 0; done < n;) {
      const ssize_t w = ::write(sink->fd, data + done, n - done);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        sink->error = os_error_message(errno);
        return 0;
      }
      done += static_cast<size_t>(w);
    }
    sink->size += n;
    return n;
  }
};

// A file with no name in `dir`, readable only by its owner; where the file system cannot
// make one, a named file unlinked at once.
int open_unnamed_file(const std::filesystem::path& dir) {
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  std::string name = (dir / ".orbitfolio-feed-XXXXXX").string();
  fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd >= 0) ::unlink(name.c_str());
  return fd;
}

}  // namespace

FeedBody::~FeedBody() {
  if (fd_ >= 0) ::close(fd_);
}

Result<FeedSummary> FeedBody::read(const FeedEntryFn& on_entry) const {
  if (::lseek(fd_, 0, SEEK_SET) != 0) return Error{os_error_message(errno)};
  // The stream reads through its own descriptor; ours stays open for the next reading.
  const int copy = ::dup(fd_);
  if (copy < 0) return Error{os_error_message(errno)};
  __gnu_cxx::stdio_filebuf<char> buffer(copy, std::ios::in, 256 * 1024);
  std::istream in(&buffer);
  auto summary = read_changes(in, on_entry);
  if (!summary) return Error{kDecodeError};
  return summary;
}

Result<FeedBody> ApiClient::fetch_changes(int64_t since, const std::filesystem::path& spool_dir) {
  const std::string url = impl_->base_url +
                          "/api/cloud/changes?customer_id=" + std::to_string(impl_->customer_id) +
                          "&since=" + std::to_string(since);
  CURL* h = impl_->fresh_request(url);
  HeaderList headers;
  if (!impl_->add_auth(headers)) return Error{"error sending request for url (" + url + ")"};
  RequestState& state = impl_->state;
  state.set(CURLOPT_HTTPHEADER, headers.list);
  state.deadline_span = impl_->options.feed_deadline;
  state.deadline = std::chrono::steady_clock::now() + state.deadline_span;
  std::error_code ignored;
  std::filesystem::create_directories(spool_dir, ignored);
  SpoolSink sink;
  sink.fd = open_unnamed_file(spool_dir);
  if (sink.fd < 0) return Error{os_error_message(errno)};
  FeedBody body(sink.fd);
  state.set_sink(SpoolSink::on_data, &sink);
  const Exchange e = perform(h);
  if (sink.too_large) return body_too_large(url, kMaxFeedBytes);
  if (sink.error) return Error{*sink.error};
  if (e.code != CURLE_OK) return transport_error(e, url);
  if (!is_success(e.status)) return Error{"changes failed: " + status_text(e.status)};
  return body;
}

Result<std::variant<NotModified, FetchedFile>> ApiClient::fetch(std::string_view logical,
                                                                const std::filesystem::path& local,
                                                                const std::optional<std::string>& etag) {
  std::error_code ec;
  std::filesystem::create_directories(local.parent_path(), ec);
  if (ec) return Error{os_error_message(ec)};
  const std::filesystem::path parent = local.has_parent_path() ? local.parent_path() : ".";
  const int dir = ::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return Error{os_error_message(errno)};
  auto fetched = fetch_at(logical, DownloadTarget{dir, local.filename().string(), local}, etag);
  ::close(dir);
  return fetched;
}

namespace {

// The place a download's temporary file name is bound to: the directory part of its path.
std::string place_of(std::string_view logical) {
  const auto slash = logical.rfind('/');
  return std::string(slash == std::string_view::npos ? std::string_view() : logical.substr(0, slash));
}

// The entity tag of the answer just received, as the index keeps it.
std::string received_etag(CURL* h) {
  curl_header* etag_header = nullptr;
  std::optional<std::string_view> etag_value;
  if (curl_easy_header(h, "etag", 0, CURLH_HEADER, -1, &etag_header) == CURLHE_OK) {
    etag_value = etag_header->value;
  }
  return etag_from_header(etag_value);
}

}  // namespace

Result<std::variant<NotModified, FetchedFile>> ApiClient::fetch_at(std::string_view logical,
                                                                   const DownloadTarget& target,
                                                                   const std::optional<std::string>& etag) {
  const std::string url = impl_->file_url(logical);
  CURL* h = impl_->fresh_request(url);
  HeaderList headers;
  if (!impl_->add_auth(headers) || (etag && !header_value_is_sendable(*etag))) {
    return Error{"error sending request for url (" + url + ")"};
  }
  if (etag) headers.add("If-None-Match: \"" + *etag + "\"");
  RequestState& state = impl_->state;
  state.set(CURLOPT_HTTPHEADER, headers.list);
  DownloadSink sink(impl_->options.partial_download_key, impl_->umask, target, place_of(logical));
  std::pair<CURL*, DownloadSink*> receiver{h, &sink};
  state.set_sink(receive_download, &receiver);
  const Exchange e = perform(h);
  if (sink.error()) return Error{*sink.error()};
  if (e.code != CURLE_OK) return transport_error(e, url);
  if (e.status == 304) return std::variant<NotModified, FetchedFile>{NotModified{}};
  if (!is_success(e.status)) return Error{"download failed: " + status_text(e.status)};
  std::string tag = received_etag(h);
  if (!sink.finish()) return Error{*sink.error()};
  FetchedFile fetched = sink.release(std::move(tag));
  return std::variant<NotModified, FetchedFile>{std::move(fetched)};
}

Result<BodyInMemory> ApiClient::fetch_in_memory(std::string_view logical, uint64_t limit) {
  const std::string url = impl_->file_url(logical);
  CURL* h = impl_->fresh_request(url);
  HeaderList headers;
  if (!impl_->add_auth(headers)) return Error{"error sending request for url (" + url + ")"};
  RequestState& state = impl_->state;
  state.set(CURLOPT_HTTPHEADER, headers.list);
  BodyInMemory body;
  // An error answer's body is passed over here as fetch_at() passes it over, within the limit.
  CappedBody sink{&body.bytes, limit};
  state.set_sink(CappedBody::on_data, &sink);
  const Exchange e = perform(h);
  if (sink.exceeded) return body_too_large(url, limit);
  if (e.code != CURLE_OK) return transport_error(e, url);
  if (!is_success(e.status)) return Error{"download failed: " + status_text(e.status)};
  body.etag = received_etag(h);
  return body;
}

Result<FetchedFile> ApiClient::keep_at(std::string_view logical, const DownloadTarget& target,
                                       const BodyInMemory& body) {
  DownloadSink sink(impl_->options.partial_download_key, impl_->umask, target, place_of(logical));
  if (!sink.write(body.bytes.data(), body.bytes.size()) || !sink.finish()) return Error{*sink.error()};
  return sink.release(body.etag);
}

Result<std::optional<std::string>> ApiClient::download(std::string_view logical,
                                                       const std::filesystem::path& local,
                                                       const std::optional<std::string>& etag) {
  auto fetched = fetch(logical, local, etag);
  if (!fetched) return Error{fetched.error()};
  if (std::holds_alternative<NotModified>(*fetched)) return std::optional<std::string>{};
  auto& file = std::get<FetchedFile>(*fetched);
  if (auto committed = file.commit(); !committed) return Error{committed.error()};
  return std::optional<std::string>{file.etag()};
}

ApiClient ApiClient::another_connection(std::function<bool()> also_cancel) const {
  HttpOptions options = impl_->options;
  options.should_cancel = [first = impl_->options.should_cancel, also = std::move(also_cancel)] {
    return (also && also()) || (first && first());
  };
  return ApiClient(impl_->base_url, impl_->token, impl_->customer_id, std::move(options));
}

Result<UploadResult> ApiClient::upload(std::string_view logical, const std::filesystem::path& local,
                                       const std::optional<std::string>& etag) {
  auto reader = FileReader::open(local);
  if (!reader) return Error{reader.error()};
  return upload(logical, std::move(*reader), etag);
}

Result<UploadResult> ApiClient::upload(std::string_view logical, FileReader reader,
                                       const std::optional<std::string>& etag) {
  const std::string url = impl_->file_url(logical);
  CURL* h = impl_->fresh_request(url);
  HeaderList headers;
  if (!impl_->add_auth(headers) || (etag && !header_value_is_sendable(*etag))) {
    return Error{"error sending request for url (" + url + ")"};
  }
  // A file the client has never synced is created only where the service holds nothing:
  // a version the client has not seen yet must never be replaced unseen.
  headers.add(etag ? "If-Match: \"" + *etag + "\"" : std::string("If-None-Match: *"));
  // Without this curl waits for a 100 Continue before every larger body.
  headers.add("Expect:");
  RequestState& state = impl_->state;
  // The body streams from the file once; a redirect would need it again.
  state.may_follow = false;
  state.set(CURLOPT_HTTPHEADER, headers.list);
  UploadSource source(std::move(reader));
  state.set(CURLOPT_UPLOAD, 1L);
  state.set(CURLOPT_READFUNCTION, send_upload);
  state.set(CURLOPT_READDATA, static_cast<void*>(&source));
  state.set(CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(source.size()));
  // libcurl allocates the upload buffer anew for every transfer: one no larger than the file
  // keeps thousands of small uploads from growing and trimming the heap each time.
  const auto buffer = std::clamp<uint64_t>(source.size(), kMinUploadBufferSize, kTransferBufferSize);
  state.set(CURLOPT_UPLOAD_BUFFERSIZE, static_cast<long>(buffer));
  CappedBody drained{nullptr, kMaxUploadAnswerBytes};
  state.set_sink(CappedBody::on_data, &drained);
  const Exchange e = perform(h);
  // The service may refuse before it has read the whole body; its answer still counts.
  if (e.status == 412) return UploadResult{UploadOutcome::kPreconditionFailed, "", 0};
  if (source.changed_while_sending()) return UploadResult{UploadOutcome::kChangedWhileSending, "", 0};
  if (drained.exceeded) return body_too_large(url, kMaxUploadAnswerBytes);
  if (e.code != CURLE_OK) return transport_error(e, url);
  if (!is_success(e.status)) return Error{"upload failed: " + status_text(e.status)};
  return UploadResult{UploadOutcome::kUploaded, source.sent_sha1(), source.sent()};
}

}  // namespace orbitfolio
