#include "PrintAgentCore/CUPS/PPD.hpp"

#include <cups/cups.h>
#include <cups/ppd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <charconv>
#include <cmath>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>
#include <sstream>
#include <unordered_set>

#include "Files/Descriptor.hpp"
#include "PrintAgentCore/CUPS/CUPSPrinters.hpp"
#include "PrintAgentCore/CUPS/IPP.hpp"
#include "PrintAgentCore/Foundation/Text.hpp"

namespace orvane {
namespace {

constexpr double kTolerance = 0.010000001;

struct Entry {
  std::string_view main;
  std::optional<std::string> option;
  std::optional<std::string> translation;
  std::string value;
};

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view trimmedOf(std::string_view s, bool quotesToo) {
  auto drop = [&](char c) { return isBlank(c) || (quotesToo && c == '"'); };
  while (!s.empty() && drop(s.front())) s.remove_prefix(1);
  while (!s.empty() && drop(s.back())) s.remove_suffix(1);
  return s;
}

// Cuts once at the first separator that follows some text; empty pieces are dropped and the rest
// after the cut stays whole.
std::vector<std::string_view> cutOnce(std::string_view s, char separator) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != separator) continue;
    if (i > start) {
      pieces.push_back(s.substr(start, i - start));
      if (i + 1 < s.size()) pieces.push_back(s.substr(i + 1));
      return pieces;
    }
    start = i + 1;
  }
  if (start < s.size()) pieces.push_back(s.substr(start));
  return pieces;
}

std::optional<std::string> nonEmptyTrimmed(std::string_view s) {
  s = trimmedOf(s, false);
  if (s.empty()) return std::nullopt;
  return std::string(s);
}

std::optional<Entry> entry(std::string_view line) {
  if (line.empty() || line[0] != '*' || line.substr(0, 2) == "*%") return std::nullopt;
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view head = line.substr(1, colon - 1);
  auto headPieces = cutOnce(head, ' ');
  if (headPieces.empty()) return std::nullopt;
  Entry e;
  e.main = headPieces[0];
  if (headPieces.size() > 1) {
    auto optionPieces = cutOnce(headPieces[1], '/');
    if (!optionPieces.empty()) e.option = nonEmptyTrimmed(optionPieces[0]);
    if (optionPieces.size() > 1) e.translation = nonEmptyTrimmed(optionPieces[1]);
  }
  e.value = std::string(trimmedOf(line.substr(colon + 1), true));
  return e;
}

// Plain decimal numbers only: no hexadecimal, infinities or NaN.
std::optional<double> decimalNumber(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t digits = 0;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t expDigits = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++expDigits;
    if (expDigits == 0) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  if (s.front() == '+') s.remove_prefix(1);
  double value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

std::vector<double> numbers(std::string_view value) {
  std::vector<double> result;
  std::size_t i = 0;
  while (i < value.size()) {
    std::size_t next = value.find(' ', i);
    if (next == std::string_view::npos) next = value.size();
    if (next > i)
      if (auto n = decimalNumber(value.substr(i, next - i))) result.push_back(*n);
    i = next + 1;
  }
  return result;
}

std::optional<std::string> readWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(bytes).str();
}

// What the cache knows of one queue's PPD and how to tell that it is still current.
struct CachedPPD {
  // The readable file under /etc/cups/ppd, when the PPD came from there.
  std::optional<std::tuple<dev_t, ino_t, off_t, long long>> file;
  // cupsGetPPD3's modification time, when the PPD came from the server.
  time_t modified = 0;
  std::optional<PPD> ppd;
};

// One entry per server and queue. The queue listings run on the blocking pool's threads.
std::mutex cacheMutex;
std::map<std::string, CachedPPD> cache;

std::string cacheKey(const std::string& queue) {
  return std::string(cupsServer()) + "\n" + std::to_string(ippPort()) + "\n" + queue;
}

std::optional<std::tuple<dev_t, ino_t, off_t, long long>> identityOf(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || ::access(path.c_str(), R_OK) != 0) return std::nullopt;
  return std::tuple(info.st_dev, info.st_ino, info.st_size,
                    static_cast<long long>(info.st_mtim.tv_sec) * 1000000000LL + info.st_mtim.tv_nsec);
}

std::optional<PPD> cached(const std::string& key) {
  std::lock_guard lock(cacheMutex);
  auto found = cache.find(key);
  return found == cache.end() ? std::nullopt : found->second.ppd;
}

void remember(const std::string& key, CachedPPD entry) {
  std::lock_guard lock(cacheMutex);
  cache[key] = std::move(entry);
}

void forget(const std::string& key) {
  std::lock_guard lock(cacheMutex);
  cache.erase(key);
}

// GET of the queue's PPD on the thread's connection, so that the wait is bounded like every
// other exchange; only when the answer is newer than `known`. Gives the status, with the bytes
// and the server's date of the answer for a new PPD.
http_status_t getPPD(http_t* http, const std::string& queue, time_t known, std::string& bytes, time_t& date) {
  files::Descriptor fd(memfd_create("orvane-ppd", MFD_CLOEXEC));
  if (fd.get() < 0) return HTTP_STATUS_ERROR;
  httpClearFields(http);
  if (known > 0) httpSetField(http, HTTP_FIELD_IF_MODIFIED_SINCE, httpGetDateString(known));
  const std::string resource = "/printers/" + CUPSPrinters::pathSegment(queue) + ".ppd";
  http_status_t status = cupsGetFd(http, resource.c_str(), fd.get());
  if (status == HTTP_STATUS_OK) {
    date = httpGetDateTime(httpGetField(http, HTTP_FIELD_DATE));
    char buffer[65536];
    ssize_t n;
    lseek(fd.get(), 0, SEEK_SET);
    while ((n = ::read(fd.get(), buffer, sizeof buffer)) > 0) bytes.append(buffer, static_cast<std::size_t>(n));
    if (n < 0) status = HTTP_STATUS_ERROR;
  }
  httpClearFields(http);
  return status;
}

// libcups' own way, for what the plain GET cannot serve (a class, whose PPD is its first
// member's). libcups writes the PPD (or a link to it) to a temporary file whose name it puts
// into `path`; that file is always removed.
http_status_t getPPDThroughLibcups(http_t* http, const std::string& queue, time_t known, std::string& bytes,
                                   time_t& date) {
  char path[1024] = "";
  date = known;
  // Deprecated in libcups but still the one call that finds a class's PPD.
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wdeprecated-declarations"
  http_status_t status = cupsGetPPD3(http, queue.c_str(), &date, path, sizeof path);
#pragma clang diagnostic pop
  if (status == HTTP_STATUS_OK) {
    auto read = path[0] ? readWholeFile(path) : std::nullopt;
    if (read) bytes = std::move(*read);
    else status = HTTP_STATUS_ERROR;
  }
  if (path[0]) unlink(path);
  // libcups also says not-found when it could not ask for the queue at all.
  if (status == HTTP_STATUS_NOT_FOUND && cupsLastError() != IPP_STATUS_ERROR_NOT_FOUND) status = HTTP_STATUS_ERROR;
  return status;
}

// The same PPD as cupsd serves it to any user, fetched only when it changed since the kept copy.
std::optional<PPD> fetchFromServer(const std::string& queue, const std::string& key) {
  time_t known = 0;
  {
    std::lock_guard lock(cacheMutex);
    auto found = cache.find(key);
    if (found != cache.end() && !found->second.file) known = found->second.modified;
  }
  http_t* http = IPP::connection();
  if (!http) return cached(key);
  std::string bytes;
  time_t date = 0;
  http_status_t status = getPPD(http, queue, known, bytes, date);
  if (status == HTTP_STATUS_NOT_FOUND) {
    if (!(http = IPP::connection())) return cached(key);
    status = getPPDThroughLibcups(http, queue, known, bytes, date);
  }
  if (status == HTTP_STATUS_NOT_MODIFIED && known) return cached(key);
  if (status == HTTP_STATUS_NOT_FOUND) {
    forget(key);
    return std::nullopt;
  }
  if (status != HTTP_STATUS_OK) {
    // CUPS did not answer this time: the copy it gave before still stands.
    if (httpError(http) != 0) IPP::dropConnection();
    return cached(key);
  }
  PPD ppd = PPD::fromData(bytes);
  // The date is the server's clock at the answer, in whole seconds: a change later in that
  // same second must still count as a change, so the copy is dated one second earlier.
  remember(key, CachedPPD{std::nullopt, date > 1 ? date - 1 : 0, ppd});
  return ppd;
}

// /etc/cups/ppd holds the PPDs of this computer's own scheduler: they are read only while
// libcups talks to it, over its socket or the loopback address on the IPP port. Another
// scheduler (CUPS_SERVER naming a remote or private cupsd) may have a queue of the same name.
bool talksToLocalScheduler() {
  const std::string server = cupsServer();
  if (server == "/run/cups/cups.sock" || server == "/var/run/cups/cups.sock") return true;
  if (ippPort() != IPP_PORT) return false;
  return server == "localhost" || server == "127.0.0.1" || server == "::1" || server == "[::1]";
}

}  // namespace

bool operator==(const PPD::Paper& a, const PPD::Paper& b) {
  return textEqual(a.name, b.name) && a.widthMm == b.widthMm && a.heightMm == b.heightMm;
}

bool operator==(const PPD& a, const PPD& b) {
  if (a.isAirPrint != b.isAirPrint || a.papers != b.papers) return false;
  if (a.languageEncoding.has_value() != b.languageEncoding.has_value()) return false;
  return !a.languageEncoding || textEqual(*a.languageEncoding, *b.languageEncoding);
}

PPD::PPD(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> pageSizes;
  std::map<std::string, std::vector<double>> dimensions;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t end = text.find_first_of("\r\n", i);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(i, end - i);
    i = end + 1;
    if (end + 1 < text.size() && text[end] == '\r' && text[end + 1] == '\n') ++i;
    if (line.empty()) continue;
    auto e = entry(line);
    if (!e) continue;
    if (e->main == "APAirPrint") {
      if (e->value.find("True") != std::string::npos) isAirPrint = true;
    } else if (e->main == "LanguageEncoding") {
      languageEncoding = e->value;
    } else if (e->main == "PageSize") {
      if (e->option && e->translation) pageSizes.emplace_back(*e->option, *e->translation);
    } else if (e->main == "PaperDimension") {
      if (e->option) dimensions[*e->option] = numbers(e->value);
    }
  }
  for (auto& [option, translation] : pageSizes) {
    auto found = dimensions.find(option);
    if (found == dimensions.end() || found->second.size() != 2) continue;
    papers.push_back(Paper{translation, found->second[0] * 25.4 / 72, found->second[1] * 25.4 / 72});
  }
}

PPD PPD::fromData(std::string_view bytes) {
  if (isValidUTF8(bytes)) return PPD(bytes);
  PPD ppd(latin1ToUTF8(bytes));
  if (ppd.languageEncoding && !textEqual(*ppd.languageEncoding, "ISOLatin1") &&
      !textEqual(*ppd.languageEncoding, "WindowsANSI"))
    ppd.papers.clear();
  return ppd;
}

std::optional<PPD> PPD::read(const std::string& queue) {
  // A queue name never holds a slash; one that did must not reach outside the PPD folder.
  if (queue.empty() || queue.find('/') != std::string::npos || queue.find('\0') != std::string::npos)
    return std::nullopt;
  const std::string key = cacheKey(queue);
  const std::string path = "/etc/cups/ppd/" + queue + ".ppd";
  if (auto identity = talksToLocalScheduler() ? identityOf(path) : std::nullopt) {
    {
      std::lock_guard lock(cacheMutex);
      auto found = cache.find(key);
      if (found != cache.end() && found->second.file == identity) return found->second.ppd;
    }
    if (auto bytes = readWholeFile(path)) {
      PPD ppd = fromData(*bytes);
      // Checked again after the read: a file replaced meanwhile is read afresh next time.
      if (identityOf(path) == identity) remember(key, CachedPPD{identity, 0, ppd});
      return ppd;
    }
  }
  return fetchFromServer(queue, key);
}

std::optional<std::string> PPD::paperName(CUPSQueue::Size size) const {
  double width = static_cast<double>(size.width) / 100;
  double length = static_cast<double>(size.length) / 100;
  std::vector<std::string> names;
  // Each name is normalised once: a PPD may list thousands of papers of one size.
  std::unordered_set<std::string> seen;
  for (const Paper& paper : papers) {
    if (std::fabs(paper.widthMm - width) > kTolerance || std::fabs(paper.heightMm - length) > kTolerance) continue;
    if (seen.insert(canonicalForm(paper.name)).second) names.push_back(paper.name);
  }
  if (names.empty()) return std::nullopt;
  std::string joined;
  for (std::size_t k = 0; k < names.size(); ++k) joined += (k ? " / " : "") + names[k];
  return joined;
}

}  // namespace orvane
