#pragma once
// The updater's steps, each blocking; run on the updater's own thread.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "SoftwareUpdate/SoftwareUpdate.hpp"

namespace orvane::update {

std::optional<std::vector<std::uint8_t>> base64Decode(std::string_view text);
// Negative, zero or positive as a is older than, the same as or newer than b; nothing when
// either is not dotted decimal.
std::optional<int> compareVersions(std::string_view a, std::string_view b);
bool isVersion(std::string_view v);

// Ed25519 over `data`; false for a signature or key of the wrong size.
bool verifySignature(const std::vector<std::uint8_t>& publicKey, const void* data, std::size_t size,
                     const std::vector<std::uint8_t>& signature);

struct SignedItem {
  UpdateItem item;
  std::vector<std::uint8_t> archiveSignature;
};
// Verifies the feed document with `publicKey`, then reads its item. Throws UpdateError.
SignedItem readFeed(const std::string& body, const std::vector<std::uint8_t>& publicKey);

// HTTPS only, TLS verified against `caFile` (empty: the system store). Stops soon after `stop`.
struct Fetcher {
  std::string caFile;
  const std::atomic<bool>* stop = nullptr;
  // The whole answer of a 200, at most `limit` bytes. Throws UpdateError(feedUnreachable).
  std::string get(const std::string& url, std::size_t limit) const;
  // Brings `file` to exactly `length` bytes of the resource: resumes a partial file when the
  // server answers the range, starts again when it does not. Throws UpdateError(downloadFailed);
  // what arrived so far stays for the next attempt unless it cannot belong to the resource.
  void download(const std::string& url, const std::filesystem::path& file, std::uint64_t length) const;
};

// Checks the archive file's signature. Throws UpdateError(archiveSignatureInvalid).
void verifyArchive(const std::filesystem::path& file, const std::vector<std::uint8_t>& publicKey,
                   const std::vector<std::uint8_t>& signature);

struct UnpackLimits {
  std::uint64_t bytes = kMaxUnpackedBytes;
  std::size_t entries = kMaxUnpackedEntries;
};

// Unpacks into `target`, which must not exist yet; removes it again on failure. Throws
// UpdateError(archiveInvalid).
void unpack(const std::filesystem::path& archive, const std::filesystem::path& target, const InstallLayout& layout,
            const UnpackLimits& limits = {});

// Starts `program` once this process has exited; throws UpdateError(relaunchFailed).
void relaunchAfterExit(const std::filesystem::path& program);

}  // namespace orvane::update
