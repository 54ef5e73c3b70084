/*
 * Fetches over HTTPS with libcurl, either a small answer held in memory or an archive written to a
 * file that can be resumed. Both paths configure a handle in makeEasy, attach a write callback and
 * run a blocking curl_easy_perform. The callbacks cannot throw through libcurl, so they note why
 * they stopped in a Body or FileSink and return a short count; the caller reads that record before
 * the curl code and throws the matching UpdateError. Between attempts, the size of the file on
 * disk is the only record of how far a download got.
 */
#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <mutex>

#include "Files/Descriptor.hpp"
#include "SoftwareUpdate/Internal.hpp"

namespace orvane::update {
namespace {

using Easy = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;

// A nonzero return makes libcurl abort the transfer, so a stop request surfaces as an ordinary
// curl error in the caller. A null flag means the transfer cannot be stopped this way.
int stopRequested(void* stop, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* flag = static_cast<const std::atomic<bool>*>(stop);
  return flag && flag->load() ? 1 : 0;
}

// One easy handle with the settings every request shares: https only (redirects too), TLS
// verified at libcurl's defaults, a connect limit, and a minute of silence at most.
Easy makeEasy(const std::string& url, const Fetcher& fetcher, char* errorBuffer) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  Easy e(curl_easy_init(), curl_easy_cleanup);
  // An empty handle goes back to the caller, which reports it with its own kind of error.
  if (!e) return e;
  CURL* h = e.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
  // Keeps libcurl from using signals for its timeouts, which matters because this runs on a thread
  // beside others.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 30L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, 60L);
  // libcurl calls the progress function only while this is 0; without it the stop flag would not
  // be looked at.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, stopRequested);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, fetcher.stop);
  if (!fetcher.caFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, fetcher.caFile.c_str());
  return e;
}

// The buffer stays empty when libcurl has no details for a failure; the generic text for the code
// stands in.
std::string curlText(CURLcode rc, const char* buffer) { return buffer[0] ? buffer : curl_easy_strerror(rc); }

long statusOf(CURL* h) {
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

struct Body {
  std::string text;
  std::size_t limit;
  bool tooLong = false;
};

// Taking fewer bytes than offered makes curl_easy_perform fail with a write error. A body of
// exactly `limit` bytes is still accepted.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
  auto* body = static_cast<Body*>(user);
  if (body->text.size() + size * count > body->limit) {
    body->tooLong = true;
    return 0;
  }
  body->text.append(data, size * count);
  return size * count;
}

// `offset` is where the next byte goes in the file, counted from the start of the archive, so
// after a resume it includes the bytes already kept.
struct FileSink {
  CURL* easy;
  int fd;
  std::uint64_t resumeFrom;
  std::uint64_t length;
  std::uint64_t offset = 0;
  bool started = false;
  std::string refusal;  // why the answer was not taken
  int writeError = 0;
};

// The start of "bytes <first>-<last>/<length>", when the server answered a range.
std::optional<std::uint64_t> rangeStart(CURL* h) {
  curl_header* header = nullptr;
  if (curl_easy_header(h, "Content-Range", 0, CURLH_HEADER, -1, &header) != CURLHE_OK) return std::nullopt;
  std::string_view v = header->value;
  if (v.rfind("bytes ", 0) != 0) return std::nullopt;
  v.remove_prefix(6);
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end == v.data() || end == v.data() + v.size() || *end != '-') return std::nullopt;
  return n;
}

std::size_t store(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<FileSink*>(user);
  const std::size_t n = size * count;
  // The status is judged at the first body bytes, before any write, so an error page never lands
  // in the archive file.
  if (!sink->started) {
    sink->started = true;
    long status = statusOf(sink->easy);
    // With 400 bytes kept, only a 206 whose range starts at 400 continues the file. Any other
    // start would leave a gap or an overlap, and is refused below.
    if (status == 206 && sink->resumeFrom > 0 && rangeStart(sink->easy) == sink->resumeFrom) {
      sink->offset = sink->resumeFrom;
    } else if (status == 200) {
      // The server sends the whole archive: what was kept is of no use.
      if (::ftruncate(sink->fd, 0) != 0) {
        sink->writeError = errno;
        return 0;
      }
      sink->offset = 0;
    } else {
      sink->refusal = "the server answered with status " + std::to_string(status);
      return 0;
    }
  }
  // Checked before writing, so the file cannot grow past `length`.
  if (sink->offset + n > sink->length) {
    sink->refusal = "the server sent more than the feed announced";
    return 0;
  }
  std::size_t done = 0;
  while (done < n) {
    ssize_t w = ::pwrite(sink->fd, data + done, n - done, static_cast<off_t>(sink->offset + done));
    // pwrite may be interrupted or write only part of the block; the loop carries on from `done`.
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) {
      sink->writeError = errno;
      return 0;
    }
    done += static_cast<std::size_t>(w);
  }
  sink->offset += n;
  return n;
}

[[noreturn]] void downloadFailed(const std::string& why) {
  throw UpdateError(UpdateError::Kind::downloadFailed, "The update could not be downloaded: " + why + ".");
}

}  // namespace

std::string Fetcher::get(const std::string& url, std::size_t limit) const {
  char error[CURL_ERROR_SIZE] = {};
  auto easy = makeEasy(url, *this, error);
  if (!easy) throw UpdateError(UpdateError::Kind::feedUnreachable, "The update feed could not be fetched: out of memory.");
  Body body{{}, limit, false};
  curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &body);
  CURLcode rc = curl_easy_perform(easy.get());
  // Comes before the check of `rc`, since the callback's refusal also sets a write error and would
  // be reported as an unreachable feed.
  if (body.tooLong)
    throw UpdateError(UpdateError::Kind::feedInvalid, "The update feed cannot be read: it is larger than a feed can be.");
  if (rc != CURLE_OK)
    throw UpdateError(UpdateError::Kind::feedUnreachable, "The update feed could not be fetched: " + curlText(rc, error));
  if (long status = statusOf(easy.get()); status != 200)
    throw UpdateError(UpdateError::Kind::feedUnreachable,
                      "The update feed could not be fetched: the server answered with status " + std::to_string(status) + ".");
  return std::move(body.text);
}

void Fetcher::download(const std::string& url, const std::filesystem::path& file, std::uint64_t length) const {
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) downloadFailed(file.string() + " could not be opened: " + std::strerror(errno));
  files::Descriptor closer(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) downloadFailed(std::strerror(errno));
  std::uint64_t have = static_cast<std::uint64_t>(st.st_size);
  // Longer than the announced archive, so it cannot be the start of it.
  if (have > length) {
    if (::ftruncate(fd, 0) != 0) downloadFailed(std::strerror(errno));
    have = 0;
  }
  // Only the size is compared here; the contents are left to verifyArchive.
  if (have == length) return;

  char error[CURL_ERROR_SIZE] = {};
  auto easy = makeEasy(url, *this, error);
  if (!easy) downloadFailed("out of memory");
  FileSink sink{easy.get(), fd, have, length, 0, false, {}, 0};
  std::string range = std::to_string(have) + "-";
  if (have > 0) curl_easy_setopt(easy.get(), CURLOPT_RANGE, range.c_str());
  curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, store);
  curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &sink);
  CURLcode rc = curl_easy_perform(easy.get());
  long status = statusOf(easy.get());
  // Tested before `rc`, which in this case only says that the callback failed.
  if (!sink.refusal.empty()) {
    // An answer that cannot continue this file: the next attempt starts from the beginning.
    if (::ftruncate(fd, 0) != 0) downloadFailed(std::strerror(errno));
    downloadFailed(sink.refusal);
  }
  if (sink.writeError) downloadFailed(file.string() + " could not be written: " + std::strerror(sink.writeError));
  // The file is not truncated on this path: the bytes written so far let the next attempt resume.
  if (rc != CURLE_OK) downloadFailed(curlText(rc, error));
  // No body arrived, so `store` never ran and never judged the status. Emptying the file makes the
  // next attempt ask without a range.
  if (!sink.started) {
    if (::ftruncate(fd, 0) != 0) downloadFailed(std::strerror(errno));
    downloadFailed("the server answered with status " + std::to_string(status) + " and no archive");
  }
  if (sink.offset != length) downloadFailed("the archive arrived incomplete");
  if (::fsync(fd) != 0) downloadFailed(std::strerror(errno));
}

}  // namespace orvane::update
