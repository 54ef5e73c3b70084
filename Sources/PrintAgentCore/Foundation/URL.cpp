/*
 * Every query parses its text into a fresh libcurl handle, reads one part from it and returns a
 * copy, so calls share no state. A null handle stands for text that libcurl refused; part() turns
 * it into nullopt, so the queries can chain the two steps without a check between them.
 */
#include "PrintAgentCore/Foundation/URL.hpp"

#include <curl/curl.h>

#include <memory>

namespace orvane::url {
namespace {

struct URLDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using Handle = std::unique_ptr<CURLU, URLDeleter>;
struct TextDeleter {
  void operator()(char* text) const { curl_free(text); }
};

// A handle holding `text`, or nothing when libcurl does not take it as an absolute URL.
Handle parsed(std::string_view text) {
  Handle handle(curl_url());
  // A string_view need not end in a NUL, which libcurl's C interface relies on.
  const std::string owned(text);
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, owned.c_str(), 0) != CURLUE_OK) return nullptr;
  return handle;
}

std::optional<std::string> part(const Handle& handle, CURLUPart which) {
  char* raw = nullptr;
  if (!handle || curl_url_get(handle.get(), which, &raw, 0) != CURLUE_OK || !raw) return std::nullopt;
  // Owned before the copy below, which can throw; the buffer is libcurl's and must go back through
  // curl_free.
  std::unique_ptr<char, TextDeleter> owned(raw);
  return std::string(raw);
}

}  // namespace

std::optional<std::string> scheme(std::string_view url) { return part(parsed(url), CURLUPART_SCHEME); }

std::optional<std::string> host(std::string_view url) { return part(parsed(url), CURLUPART_HOST); }

bool isAbsolute(std::string_view url) { return parsed(url) != nullptr; }

std::optional<std::string> resolved(std::string_view base, std::string_view reference) {
  Handle handle = parsed(base);
  const std::string owned(reference);
  // Setting a URL on a handle that already holds one resolves it against that one: base path /x/y
  // with reference z gives /x/z.
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, owned.c_str(), 0) != CURLUE_OK) return std::nullopt;
  return part(handle, CURLUPART_URL);
}

}  // namespace orvane::url
