/*
 * Makes signed feeds and archives in memory and serves them over the test server. A test builds an
 * archive, signs its bytes with a SigningKey, wraps version, URL, length and signature into a
 * signed feed, and hands both to FeedServer. The server's handlers run on its own threads and
 * share the feed, the archive, the pending break and the list of ranges with the test under one
 * mutex. OpenSSL or libarchive errors in the checked calls surface as std::runtime_error.
 */
#include "SoftwareUpdate/UpdateFixture.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <memory>
#include <stdexcept>

namespace orvane::test {
namespace {

// EVP_EncodeBlock writes four characters for every three bytes begun, then a NUL, hence the extra
// byte that resize drops again. A 32-byte key gives 4 * 11 = 44 characters, a 64-byte signature 4
// * 22 = 88.
std::string base64(const unsigned char* data, std::size_t size) {
  std::string out(4 * ((size + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// The header keeps the key as void*, so its users need no OpenSSL headers.
EVP_PKEY* pkey(void* key) { return static_cast<EVP_PKEY*>(key); }

}  // namespace

// Each object makes a fresh random key, so a second SigningKey can stand for another publisher.
SigningKey::SigningKey() {
  EVP_PKEY* key = nullptr;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  if (!ctx || EVP_PKEY_keygen_init(ctx) != 1 || EVP_PKEY_keygen(ctx, &key) != 1) throw std::runtime_error("keygen");
  EVP_PKEY_CTX_free(ctx);
  key_ = key;
}

SigningKey::~SigningKey() { EVP_PKEY_free(pkey(key_)); }

std::string SigningKey::publicKey() const {
  unsigned char raw[32];
  std::size_t size = sizeof raw;
  if (EVP_PKEY_get_raw_public_key(pkey(key_), raw, &size) != 1) throw std::runtime_error("public key");
  return base64(raw, size);
}

std::string SigningKey::sign(const std::string& bytes) const {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  unsigned char signature[64];
  std::size_t size = sizeof signature;
  // Ed25519 hashes internally, so the digest stays null and the message is signed in one call,
  // without update steps.
  if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey(key_)) != 1 ||
      EVP_DigestSign(ctx.get(), signature, &size, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) != 1)
    throw std::runtime_error("sign");
  return base64(signature, size);
}

namespace {

std::string writeArchive(const std::vector<ArchiveEntry>& entries, bool zip) {
  std::unique_ptr<archive, decltype(&archive_write_free)> a(archive_write_new(), archive_write_free);
  if (zip) {
    archive_write_set_format_zip(a.get());
  } else {
    archive_write_add_filter_gzip(a.get());
    archive_write_set_format_pax_restricted(a.get());
  }
  // The finished archive must fit into these 16 MiB; `used` receives the number of bytes written.
  std::string out(16 * 1024 * 1024, '\0');
  std::size_t used = 0;
  if (archive_write_open_memory(a.get(), out.data(), out.size(), &used) != ARCHIVE_OK) throw std::runtime_error("archive");
  for (auto& e : entries) {
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(), archive_entry_free);
    archive_entry_set_pathname(entry.get(), e.path.c_str());
    archive_entry_set_perm(entry.get(), e.mode);
    switch (e.type) {
      case ArchiveEntry::Type::file:
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        // The header declares the larger of the two sizes. With content "x" and a sparseSize of 1
        // << 40 it announces 1 TiB while one byte is stored.
        archive_entry_set_size(entry.get(), static_cast<la_int64_t>(std::max<std::uint64_t>(e.content.size(), e.sparseSize)));
        if (e.sparseSize > e.content.size())
          archive_entry_sparse_add_entry(entry.get(), 0, static_cast<la_int64_t>(e.content.size()));
        break;
      case ArchiveEntry::Type::folder:
        archive_entry_set_filetype(entry.get(), AE_IFDIR);
        break;
      case ArchiveEntry::Type::symlink:
        archive_entry_set_filetype(entry.get(), AE_IFLNK);
        archive_entry_set_symlink(entry.get(), e.content.c_str());
        break;
      case ArchiveEntry::Type::hardlink:
        // A hard link is a regular file entry that names its target and carries no data.
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        archive_entry_set_hardlink(entry.get(), e.content.c_str());
        break;
    }
    if (archive_write_header(a.get(), entry.get()) != ARCHIVE_OK) throw std::runtime_error(archive_error_string(a.get()));
    if (e.type == ArchiveEntry::Type::file && !e.content.empty())
      archive_write_data(a.get(), e.content.data(), e.content.size());
  }
  // Closing flushes what the gzip filter and the format still hold and so settles `used`; it has
  // to come before the resize.
  archive_write_close(a.get());
  out.resize(used);
  return out;
}

}  // namespace

std::string makeArchive(const std::vector<ArchiveEntry>& entries) { return writeArchive(entries, false); }
std::string makeZip(const std::vector<ArchiveEntry>& entries) { return writeArchive(entries, true); }

std::string programArchive(const std::string& program, const std::string& body) {
  return makeArchive({{"bin", ArchiveEntry::Type::folder, "", 0755},
                      {"bin/" + program, ArchiveEntry::Type::file, "#!/bin/sh\n" + body + "\n", 0755},
                      {"share/readme.txt", ArchiveEntry::Type::file, "hello", 0644}});
}

// The item is serialised first and embedded as a string, so the signature covers those exact bytes
// and a reader can verify them before parsing. The archive's signature sits inside the item and is
// therefore covered as well.
std::string feedDocument(const SigningKey& feedKey, const std::string& version, const std::string& archiveURL,
                         std::uint64_t length, const std::string& archiveSignature) {
  nlohmann::json item = {{"version", version}, {"archive", archiveURL}, {"length", length}, {"signature", archiveSignature}};
  std::string text = item.dump();
  return nlohmann::json{{"item", text}, {"signature", feedKey.sign(text)}}.dump();
}

FeedServer::FeedServer(TestServer::TLS tls) : server_(tls) {
  server_.server().Get("/feed", [this](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    res.set_content(feed_, "application/json");
  });
  server_.server().Get("/archive.tar.gz", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    // Noted before the break is considered, so a request that gets cut off counts too.
    ranges_.push_back(req.get_header_value("Range"));
    if (breakAfter_) {
      // The provider runs after this handler has returned and let go of the lock, so it owns a
      // copy that a later setArchive cannot change.
      auto bytes = std::make_shared<std::string>(archive_);
      std::size_t cut = *breakAfter_;
      // Cleared at once: the break hits one request, and the next is answered in full.
      breakAfter_.reset();
      res.set_content_provider(bytes->size(), "application/gzip",
                               [bytes, cut](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 if (offset >= cut) return false;  // the connection drops here
                                 sink.write(bytes->data() + offset, cut - offset);
                                 return true;
                               });
      return;
    }
    res.set_content(archive_, "application/gzip");  // the server answers ranges itself
  });
  // Started last, when both routes are in place.
  server_.start();
}

void FeedServer::setFeed(std::string body) {
  std::lock_guard lock(mutex_);
  feed_ = std::move(body);
}

// Feed and archive change under separate locks, so a request between setArchive and setFeed sees
// the new archive with the old feed. Publish while no check is running.
void FeedServer::setArchive(std::string bytes) {
  std::lock_guard lock(mutex_);
  archive_ = std::move(bytes);
}

void FeedServer::breakAfter(std::optional<std::size_t> bytes) {
  std::lock_guard lock(mutex_);
  breakAfter_ = bytes;
}

std::vector<std::string> FeedServer::archiveRanges() const {
  std::lock_guard lock(mutex_);
  return ranges_;
}

}  // namespace orvane::test
