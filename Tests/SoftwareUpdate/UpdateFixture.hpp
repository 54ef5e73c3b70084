#pragma once
// A publisher for the update tests: an Ed25519 key, signed feeds, archives built entry by entry,
// and an HTTPS feed server (the shared test server with the run's CA) that serves them.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Support/TemporaryFolder.hpp"
#include "Support/TestServer.hpp"

namespace orvane::test {

class SigningKey {
 public:
  SigningKey();
  ~SigningKey();
  SigningKey(const SigningKey&) = delete;
  SigningKey& operator=(const SigningKey&) = delete;
  std::string publicKey() const;  // base64 of the 32 raw bytes
  std::string sign(const std::string& bytes) const;  // base64 of the signature

 private:
  void* key_;
};

struct ArchiveEntry {
  enum class Type { file, folder, symlink, hardlink };
  std::string path;
  Type type = Type::file;
  std::string content;  // a file's bytes, a link's target
  int mode = 0755;
  // A file: its size when larger than its bytes, the rest a hole (a sparse file).
  std::uint64_t sparseSize = 0;
};

// A gzipped tar archive of the entries.
std::string makeArchive(const std::vector<ArchiveEntry>& entries);
// A zip archive of the entries (files and folders).
std::string makeZip(const std::vector<ArchiveEntry>& entries);
// An archive whose bin/<program> is a shell script with `body`.
std::string programArchive(const std::string& program, const std::string& body);

std::string feedDocument(const SigningKey& feedKey, const std::string& version, const std::string& archiveURL,
                         std::uint64_t length, const std::string& archiveSignature);

class FeedServer {
 public:
  explicit FeedServer(TestServer::TLS tls = TestServer::TLS::trusted);
  std::string feedURL() const { return server_.baseURL() + "/feed"; }
  std::string archiveURL() const { return server_.baseURL() + "/archive.tar.gz"; }

  void setFeed(std::string body);
  void setArchive(std::string bytes);
  // The next archive answers send only this many bytes, then drop the connection.
  void breakAfter(std::optional<std::size_t> bytes);
  // The Range header of each archive request, "" when none.
  std::vector<std::string> archiveRanges() const;

 private:
  mutable std::mutex mutex_;
  std::string feed_;
  std::string archive_;
  std::optional<std::size_t> breakAfter_;
  std::vector<std::string> ranges_;
  TestServer server_;  // last: it stops before the state its handlers use goes
};

}  // namespace orvane::test
