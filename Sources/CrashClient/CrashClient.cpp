/*
 * Keeps a folder of crash records and delivers them over later runs. start opens an empty, locked
 * record, hands its descriptor to the signal handlers and starts one worker thread, which first
 * turns the records of ended processes into envelopes and then uploads them. What lasts between
 * runs is files: the suffix tells how far a crash has come, and a file lock tells a running
 * process's record from a finished one. flush asks the worker for another pass and waits for it by
 * number. close removes the handlers before it stops the worker and closes the record. One mutex
 * guards which client is current, another the client's pass counters and stop flag.
 */
#include "CrashClient/CrashClient.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <limits>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "CrashClient/SignalHandler.hpp"
#include "Files/Descriptor.hpp"
#include "Files/EnvironmentFile.hpp"
#include "Files/ReplaceFile.hpp"
#include "CrashClient/Symbols.hpp"

namespace orvane::CrashClient {
namespace fs = std::filesystem;
using JSON = nlohmann::json;

namespace {

// The suffix is the state of a crash: .crash is untried, .symbolising is being tried with symbols,
// .plain without them. The part before it stays the same through every rename and carries the
// event id.
constexpr const char* kRecordSuffix = ".crash";
// A record is renamed before each attempt to convert it, so that one whose conversion ended the
// process (a crash in the symbol reader or the hook) is never tried the same way again.
constexpr const char* kSymbolisingSuffix = ".symbolising";
// The last attempt: convert deletes a non-empty record that already has this suffix when a start
// finds it.
constexpr const char* kPlainSuffix = ".plain";
constexpr const char* kEnvelopeSuffix = ".envelope";
// The leading dot keeps half-written files out of filesEndingIn. Those left by an earlier run are
// removed by convertRecords.
constexpr const char* kTemporaryPrefix = ".tmp-";

// Paths and host names may hold bytes that are not UTF-8, on which a plain dump throws; here they
// become replacement characters. The output is a single line, line breaks inside strings being
// escaped, which both the record's options line and the envelope's header lines rely on.
std::string dumpJSON(const JSON& value) { return value.dump(-1, ' ', false, JSON::error_handler_t::replace); }

std::string hexAddress(std::uint64_t value) {
  // Room for the longest result: "0x", 16 digits and the closing zero byte make 19.
  char text[19];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

// Gives two digits for each byte, so 16 bytes make the 32 digits of an event id. getrandom may be
// interrupted or return fewer bytes than asked, hence the loop; any other failure throws rather
// than giving a predictable name.
std::string randomHex(std::size_t bytes) {
  std::vector<unsigned char> data(bytes);
  std::size_t got = 0;
  while (got < bytes) {
    ssize_t n = getrandom(data.data() + got, bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("No random numbers for a crash-record name.");
    got += static_cast<std::size_t>(n);
  }
  std::string out;
  for (unsigned char c : data) {
    out += "0123456789abcdef"[c >> 4];
    out += "0123456789abcdef"[c & 0xf];
  }
  return out;
}

struct DSN {
  std::string uploadURL;
  std::string key;
};

// "scheme://key@host[:port][/path]/project" gives scheme://host[:port][/path]/api/project/envelope/.
DSN parseDSN(const std::string& dsn) {
  // Builds the exception without throwing it, so that each check below reads as a throw to the
  // compiler and the reader.
  auto fail = [&] { return std::invalid_argument("The reporting address is not a valid DSN."); };
  auto schemeEnd = dsn.find("://");
  if (schemeEnd == std::string::npos) throw fail();
  std::string scheme = dsn.substr(0, schemeEnd);
  if (scheme != "https" && scheme != "http") throw fail();
  std::string rest = dsn.substr(schemeEnd + 3);
  auto slash = rest.find('/');
  if (slash == std::string::npos) throw fail();
  std::string authority = rest.substr(0, slash), path = rest.substr(slash);
  DSN out;
  // The last '@' splits key from host. A DSN without one leaves the key empty and is refused
  // below.
  if (auto at = authority.rfind('@'); at != std::string::npos) {
    out.key = authority.substr(0, at);
    // Only the part before a colon is the key: "abc:def" becomes "abc".
    if (auto colon = out.key.find(':'); colon != std::string::npos) out.key.resize(colon);
    authority = authority.substr(at + 1);
  }
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  // path starts with '/', so a slash is found. With "/base/42/" the loop leaves "/base/42", giving
  // project "42" and prefix "/base", and the address ends in "/base/api/42/envelope/". With "/42"
  // the prefix is empty; with "/" alone the project is empty and the DSN is refused.
  auto last = path.rfind('/');
  std::string project = path.substr(last + 1), prefix = path.substr(0, last);
  if (authority.empty() || project.empty() || out.key.empty()) throw fail();
  out.uploadURL = scheme + "://" + authority + prefix + "/api/" + project + "/envelope/";
  return out;
}

std::string signalName(int signal) {
  switch (signal) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    default: return "signal " + std::to_string(signal);
  }
}

// The name depends on both numbers, since each signal counts its own codes from 1: code 1 is
// SEGV_MAPERR for SIGSEGV but FPE_INTDIV for SIGFPE. The SI_ codes mean the same for every signal
// and are tested first. An unknown pair gives nothing, and the event's summary then leaves the
// brackets out.
std::optional<std::string> codeName(int signal, int code) {
  if (code == SI_USER) return "SI_USER";
  if (code == SI_TKILL) return "SI_TKILL";
  if (code == SI_QUEUE) return "SI_QUEUE";
  switch (signal) {
    case SIGSEGV:
      if (code == SEGV_MAPERR) return "SEGV_MAPERR";
      if (code == SEGV_ACCERR) return "SEGV_ACCERR";
      break;
    case SIGBUS:
      if (code == BUS_ADRALN) return "BUS_ADRALN";
      if (code == BUS_ADRERR) return "BUS_ADRERR";
      if (code == BUS_OBJERR) return "BUS_OBJERR";
      break;
    case SIGILL:
      if (code == ILL_ILLOPC) return "ILL_ILLOPC";
      if (code == ILL_ILLOPN) return "ILL_ILLOPN";
      if (code == ILL_PRVOPC) return "ILL_PRVOPC";
      break;
    case SIGFPE:
      if (code == FPE_INTDIV) return "FPE_INTDIV";
      if (code == FPE_INTOVF) return "FPE_INTOVF";
      if (code == FPE_FLTDIV) return "FPE_FLTDIV";
      break;
  }
  return std::nullopt;
}

// The raw record of one crash, as the signal handler wrote it.
struct Record {
  // An object from the start, so that optionText can search it even when the record has no options
  // line.
  JSON options = JSON::object();
  int signal = 0, code = 0;
  std::uint64_t faultAddress = 0;
  // Whole seconds since 1970; 0 means the record gave no usable time, and convert then takes the
  // file's modification time.
  double time = 0;
  std::uint64_t thread = 0;
  struct Frame {
    std::uint64_t address;
    // True when the address is that of the instruction itself, false when it is a return address.
    // stacktraceOf looks the two up differently.
    bool exact;
  };
  std::vector<Frame> frames;
  std::vector<detail::Module> modules;
};

// Accepts the whole text or nothing: "12x", an empty string and a value beyond 64 bits are all
// refused. Signs are turned away first because strtoull would take "-1" and wrap it to the largest
// value. In base 16 a leading "0x" is allowed.
std::optional<std::uint64_t> number(const std::string& text, int base) {
  if (text.empty() || text.front() == '-' || text.front() == '+') return std::nullopt;
  errno = 0;
  char* end = nullptr;
  unsigned long long v = std::strtoull(text.c_str(), &end, base);
  if (errno || end != text.c_str() + text.size()) return std::nullopt;
  return v;
}

// A decimal int, signed (signal codes below zero come from the kernel's queueing calls).
std::optional<int> intNumber(const std::string& text) {
  if (text.empty()) return std::nullopt;
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(text.c_str(), &end, 10);
  // The range check comes before the cast: "3000000000" fits a long long but not an int, and is
  // refused instead of changing its value.
  if (errno || end != text.c_str() + text.size() || v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) return std::nullopt;
  return static_cast<int>(v);
}

// Nothing when the record is not one; a record cut short by a second fault keeps what it has.
std::optional<Record> parseRecord(const std::string& text) {
  std::istringstream lines(text);
  std::string line;
  if (!std::getline(lines, line) || line != detail::kRecordMagic) return std::nullopt;
  Record record;
  bool haveSignal = false;
  while (std::getline(lines, line)) {
    // getline reaches the end of the text only when the last line has no newline. Such a line may
    // hold half an address, such as "0x55" of "0x5571", which would parse as a valid but wrong
    // number, so it is left out and the lines before it are kept.
    if (lines.eof()) break;  // a last line without its newline was cut
    std::istringstream words(line);
    std::string kind;
    words >> kind;
    if (kind == "options") {
      // The rest of the line, which may be missing altogether.
      std::string rest;
      std::getline(words >> std::ws, rest);
      // With exceptions off, malformed or empty text gives a discarded value, which is not an
      // object, so the whole record is refused.
      JSON options = JSON::parse(rest, nullptr, false);
      if (!options.is_object()) return std::nullopt;
      record.options = std::move(options);
    } else if (kind == "signal") {
      std::string sig, code, addr;
      words >> sig >> code >> addr;
      auto s = intNumber(sig), c = intNumber(code);
      auto a = number(addr, 16);
      if (!s || !c || !a) return std::nullopt;
      record.signal = *s;
      record.code = *c;
      record.faultAddress = *a;
      haveSignal = true;
    } else if (kind == "time") {
      std::string t;
      words >> t;
      // A bad time or thread number costs only that field, whereas a bad signal, frame or module
      // line refuses the record.
      if (auto v = number(t, 10)) record.time = static_cast<double>(*v);
    } else if (kind == "thread") {
      std::string t;
      words >> t;
      if (auto v = number(t, 10)) record.thread = *v;
    } else if (kind == "frame") {
      std::string addr, how;
      words >> addr >> how;
      auto a = number(addr, 16);
      if (!a) return std::nullopt;
      record.frames.push_back({*a, how == "exact"});
    } else if (kind == "module") {
      std::string start, end, id;
      words >> start >> end >> id;
      auto s = number(start, 16), e = number(end, 16);
      std::string path;
      // The path is the rest of the line, not one word, so that spaces in it survive.
      std::getline(words >> std::ws, path);
      // The end must lie above the start: eventOf subtracts them as unsigned numbers for the image
      // size, and a reversed pair would wrap to a huge one.
      if (!s || !e || *e <= *s || path.empty()) return std::nullopt;
      record.modules.push_back({*s, *e, id == "-" ? std::nullopt : std::optional<std::string>(id), path});
    } else if (kind == "end") {
      break;
    } else {
      return std::nullopt;
    }
  }
  // The signal line is the one part an event cannot do without; frames, modules, time and thread
  // may all be absent.
  if (!haveSignal) return std::nullopt;
  return record;
}

// A missing key and a value that is not a string give the same answer, and the event then simply
// lacks that field.
std::optional<std::string> optionText(const JSON& options, const char* key) {
  auto it = options.find(key);
  if (it == options.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The second file is read only when the first cannot be; the two are not merged. With neither, the
// map is empty and eventOf falls back to "Linux" without a version.
std::map<std::string, std::string> osRelease() {
  if (auto values = files::readEnvironmentFile("/etc/os-release")) return *values;
  return files::readEnvironmentFile("/usr/lib/os-release").value_or(std::map<std::string, std::string>());
}

Stacktrace stacktraceOf(const Record& record, detail::Symbolizer& symbols, bool symbolise) {
  Stacktrace trace;
  // Walked backwards because the record lists the crashing frame first, while a Stacktrace wants
  // it last.
  for (auto it = record.frames.rbegin(); it != record.frames.rend(); ++it) {
    Frame frame;
    frame.instructionAddress = it->address;
    // A return address points after the call: look up the call itself.
    std::uint64_t lookup = it->exact || it->address == 0 ? it->address : it->address - 1;
    // The package comes from the module list alone, so it is filled in on the attempt without
    // symbols too.
    if (const auto* module = symbols.moduleAt(lookup)) frame.package = module->path;
    auto symbol = symbolise ? symbols.symbolize(lookup) : detail::Symbol{};
    frame.function = symbol.function;
    frame.filename = symbol.filename;
    frame.line = symbol.line;
    trace.frames.push_back(std::move(frame));
  }
  return trace;
}

// Mixes two moments: release, environment and build come from the record, so they describe the
// process that crashed, while host, kernel and system version are read now, by the process that
// converts it.
Event eventOf(const Record& record, const std::string& eventId, bool defaultPii, bool symbolise) {
  Event event;
  event.eventId = eventId;
  event.timestamp = record.time;
  event.environment = optionText(record.options, "environment");
  event.release = optionText(record.options, "release");
  event.dist = optionText(record.options, "build");

  utsname host{};
  uname(&host);
  auto os = osRelease();
  std::map<std::string, Context> contexts;
  contexts["device"] = JSON{{"name", host.nodename}, {"arch", host.machine}};
  Context osContext{{"name", os.contains("NAME") ? os["NAME"] : std::string("Linux")}, {"kernel_version", host.release}};
  if (os.contains("VERSION_ID")) osContext["version"] = os["VERSION_ID"];
  contexts["os"] = std::move(osContext);
  Context app = JSON::object();
  if (event.release) app["app_version"] = *event.release;
  if (event.dist) app["app_build"] = *event.dist;
  contexts["app"] = std::move(app);
  event.contexts = std::move(contexts);
  if (defaultPii) {
    event.serverName = host.nodename;
    if (const passwd* user = getpwuid(getuid())) event.user = JSON{{"username", user->pw_name}};
  }

  for (const auto& m : record.modules)
    event.images.push_back({m.path, m.buildId, m.start, m.end - m.start});

  detail::Symbolizer symbols(record.modules);
  Exception exception;
  exception.signal = record.signal;
  exception.code = record.code;
  exception.type = signalName(record.signal);
  exception.codeName = codeName(record.signal, record.code);
  exception.faultAddress = record.faultAddress;
  // Reads, for example, "SIGSEGV (SEGV_MAPERR) at 0x10".
  exception.value = exception.type + (exception.codeName ? " (" + *exception.codeName + ")" : std::string()) + " at " +
                    hexAddress(record.faultAddress);
  if (record.thread) exception.threadId = record.thread;
  exception.stacktrace = stacktraceOf(record, symbols, symbolise);
  event.exceptions.push_back(std::move(exception));
  if (record.thread) event.threads.push_back({record.thread, true, std::nullopt});
  return event;
}

JSON frameJSON(const Frame& f) {
  JSON out = JSON::object();
  if (f.instructionAddress) out["instruction_addr"] = hexAddress(*f.instructionAddress);
  if (f.function) out["function"] = *f.function;
  if (f.filename) out["filename"] = *f.filename;
  if (f.line) out["lineno"] = *f.line;
  if (f.package) out["package"] = *f.package;
  return out;
}

JSON stacktraceJSON(const Stacktrace& trace) {
  JSON frames = JSON::array();
  for (const auto& f : trace.frames) frames.push_back(frameJSON(f));
  return JSON{{"frames", std::move(frames)}};
}

// The envelope's first line, parsed; nothing when it is not an envelope of ours.
bool readableEnvelope(const std::string& bytes) {
  auto eol = bytes.find('\n');
  if (eol == std::string::npos) return false;
  // Only the header line is checked; the item header and payload are uploaded as they were stored.
  JSON header = JSON::parse(bytes.substr(0, eol), nullptr, false);
  return header.is_object() && header.contains("event_id") && header["event_id"].is_string();
}

std::string envelopeOf(const Event& event, const std::string& dsn) {
  // The payload is serialised first because the item header states its length in bytes. The
  // newline after it is not counted.
  std::string payload = dumpJSON(toJSON(event));
  JSON header{{"event_id", event.eventId}, {"dsn", dsn}};
  JSON item{{"type", "event"}, {"length", payload.size()}, {"content_type", "application/json"}};
  return dumpJSON(header) + "\n" + dumpJSON(item) + "\n" + payload + "\n";
}

// Both failures give nothing; tooLarge tells them apart for the log. Data of exactly cap bytes is
// accepted, and reading stops at the first chunk that goes beyond it, so memory use stays bounded
// even if the file grows meanwhile.
std::optional<std::string> readAll(int fd, std::size_t cap, bool& tooLarge) {
  tooLarge = false;
  std::string data;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return data;
    data.append(buffer, static_cast<std::size_t>(n));
    if (data.size() > cap) {
      tooLarge = true;
      return std::nullopt;
    }
  }
}

std::optional<std::string> readFile(const fs::path& path, std::size_t cap, bool& tooLarge) {
  tooLarge = false;
  // Never a FIFO or device put in the queue folder: it would stall the client's thread.
  files::Descriptor fd(files::openRegularFile(path.c_str()));
  if (fd.get() < 0) return std::nullopt;
  return readAll(fd.get(), cap, tooLarge);
}

// Written beside its final name and renamed over it, so a reader sees all of it or nothing.
bool writeAtomically(const fs::path& path, const std::string& bytes) {
  try {
    files::replaceFile(path, bytes, {.flush = files::Flush::file, .temporaryPrefix = kTemporaryPrefix});
    return true;
  } catch (const files::ReplaceError&) {
    return false;
  }
}

// The names are gathered before the caller acts on any, so its renames and deletions do not
// disturb the walk. An error ends the walk and keeps what was found; an unreadable folder gives an
// empty list.
std::vector<fs::path> filesEndingIn(const fs::path& folder, std::string_view suffix) {
  std::vector<fs::path> out;
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    std::string name = it->path().filename().string();
    if (name.ends_with(suffix) && !name.starts_with(".")) out.push_back(it->path());
  }
  // Names start with the time their process started: oldest first.
  std::sort(out.begin(), out.end());
  return out;
}

// The order of calls is openRecord, startWorker, any number of flush, then stop; stop also works
// when the worker was never started. Conversion, upload and the caller's hooks run on the worker
// without lock_ held, so a slow transport does not block the counters.
class Client {
 public:
  Client(Options options, DSN dsn, fs::path folder) : options_(std::move(options)), dsn_(std::move(dsn)), folder_(std::move(folder)) {}

  void log(const std::string& line) const {
    if (options_.log) options_.log(line);
    else std::cerr << line << '\n';
  }

  // Opens this process's own record, locked so that no other start takes it for a crash.
  void openRecord() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    char stamp[24];
    // Zero-padded to 20 digits so that sorting names as text sorts them by time.
    std::snprintf(stamp, sizeof stamp, "%020lld",
                  static_cast<long long>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count()));
    recordId_ = randomHex(16);
    recordPath_ = folder_ / (std::string(stamp) + "-" + recordId_ + kRecordSuffix);
    // O_EXCL makes sure the file is new. O_CLOEXEC matters for the lock as well: a program started
    // by exec would otherwise inherit the descriptor and keep the lock after this process ended,
    // and its record would look like that of a running one.
    recordFd_ = ::open(recordPath_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (recordFd_ >= 0 && ::flock(recordFd_, LOCK_EX | LOCK_NB) != 0) {
      // Closing and unlinking may change errno, which the message below still needs.
      int error = errno;
      ::close(recordFd_);
      ::unlink(recordPath_.c_str());
      recordFd_ = -1;
      errno = error;
    }
    if (recordFd_ < 0)
      throw std::runtime_error("The crash-report folder cannot be written: " + std::string(std::strerror(errno)));
  }

  // Built at start because making JSON allocates memory, which a signal handler must not do. The
  // keys match those eventOf looks up, and the newline lets the next part of the record begin its
  // own line.
  std::string recordPrefix() const {
    JSON values = JSON::object();
    if (options_.environment) values["environment"] = *options_.environment;
    if (options_.release) values["release"] = *options_.release;
    if (options_.appBuild) values["build"] = *options_.appBuild;
    return "options " + dumpJSON(values) + "\n";
  }

  void startWorker() {
    // Counts as a first request, so the worker converts and uploads at once without waiting for a
    // flush. No lock is needed, as the thread does not exist yet.
    requested_ = 1;
    worker_ = std::thread([this] { run(); });
  }

  bool flush(double timeoutSeconds) {
    std::unique_lock lock(lock_);
    if (stopping_) return false;
    // Each call takes the next number and waits until a pass started for that number or a later
    // one is complete. If pass 1 is running, this call gets 2 and waits for the pass after it,
    // because pass 1 may already have listed the queue.
    const std::uint64_t target = ++requested_;
    wake_.notify_all();
    // Bounded, so that a huge time-out cannot overflow the clock's arithmetic.
    auto timeout = std::chrono::duration<double>(std::clamp(timeoutSeconds, 0.0, 365.0 * 86400));
    // clamp lets NaN through, since every comparison with it is false; it counts as no waiting at
    // all.
    if (std::isnan(timeoutSeconds)) timeout = std::chrono::duration<double>(0);
    wake_.wait_for(lock, timeout, [&] { return completed_ >= target || stopping_; });
    return completed_ >= target && queueEmpty_;
  }

  // Must run before the last reference to the client goes, because destroying a joinable
  // std::thread ends the process. The handlers must be removed first, as the descriptor they were
  // given is closed here. The join waits for the file or upload in hand.
  void stop() {
    {
      std::lock_guard guard(lock_);
      stopping_ = true;
    }
    wake_.notify_all();
    if (worker_.joinable()) worker_.join();
    if (recordFd_ >= 0) {
      struct stat info {};
      // Only an empty record is removed; one with content stays for a later start to convert.
      bool empty = ::fstat(recordFd_, &info) == 0 && info.st_size == 0;
      if (empty) ::unlink(recordPath_.c_str());
      ::close(recordFd_);
      recordFd_ = -1;
    }
  }

  int recordFd() const { return recordFd_; }
  const fs::path& folder() const { return folder_; }

 private:
  // Asked between files, so that stop does not wait for the whole queue.
  bool stopping() {
    std::lock_guard guard(lock_);
    return stopping_;
  }

  void run() {
    bool converted = false;
    for (;;) {
      std::uint64_t target;
      {
        std::unique_lock lock(lock_);
        // The condition is tested under the lock, so a request made while the worker was busy is
        // not missed.
        wake_.wait(lock, [&] { return stopping_ || requested_ > completed_; });
        if (stopping_) return;
        // Several waiting requests are served by one pass: with completed_ at 1 and requested_ at
        // 4, this pass answers 2, 3 and 4. Later requests get a higher number and a pass of their
        // own.
        target = requested_;
      }
      bool empty = false;
      // Nothing in the queue folder may end the process: a pass that fails is given up, logged.
      try {
        if (!converted) {
          // Set before the call, so that a conversion that throws is not repeated at each flush;
          // what is left waits for the next start.
          converted = true;
          convertRecords();
        }
        empty = uploadQueue();
      } catch (const std::exception& e) {
        log(std::string("Crash reports could not be read: ") + e.what());
      }
      {
        // The number and the result change together, so a waiting flush never sees a finished pass
        // with the previous pass's answer. A pass that threw counts as finished with the queue not
        // empty.
        std::lock_guard guard(lock_);
        completed_ = target;
        queueEmpty_ = empty;
      }
      // Callers of flush and the worker wait on the same condition variable; notify_one could wake
      // the wrong one.
      wake_.notify_all();
    }
  }

  void convertRecords() {
    std::error_code error;
    for (fs::directory_iterator it(folder_, error), end; !error && it != end; it.increment(error))
      if (it->path().filename().string().starts_with(kTemporaryPrefix)) fs::remove(it->path(), error);
    // The most advanced suffix goes first. In the opposite order, a record renamed to .symbolising
    // in this pass and left there could be picked up again in the same pass.
    for (const char* suffix : {kPlainSuffix, kSymbolisingSuffix, kRecordSuffix})
      for (const auto& path : filesEndingIn(folder_, suffix)) {
        if (stopping()) return;
        if (path != recordPath_) convert(path, suffix);
      }
    limitQueue();
  }

  void drop(const fs::path& path, const std::string& why) {
    std::error_code error;
    fs::remove(path, error);
    log("Crash report " + path.filename().string() + " deleted: " + why);
  }

  void convert(fs::path path, std::string_view suffix) {
    // O_NONBLOCK keeps the open from waiting for a writer if the entry is a FIFO; the type check
    // below then deletes it.
    files::Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (fd.get() < 0) return;
    // A record still locked belongs to a running process.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return;
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return;
    std::error_code error;
    if (!S_ISREG(info.st_mode)) return drop(path, "it is not a crash record.");
    if (info.st_size == 0) {
      fs::remove(path, error);  // that process ended without a crash
      return;
    }
    if (suffix == kPlainSuffix) return drop(path, "converting it ended the last run.");
    if (static_cast<std::size_t>(info.st_size) > kMaxRecordBytes) return drop(path, "the crash record is too large.");

    std::string stem = path.filename().string();
    // Cuts the suffix only, so that every later name of this crash is built from the same stem.
    stem.resize(stem.size() - suffix.size());
    const bool symbolise = suffix == kRecordSuffix;
    // Renamed before a byte of it is read: a record whose reading or conversion ends the process
    // is tried once more without symbols, then deleted.
    fs::path attempt = folder_ / (stem + (symbolise ? kSymbolisingSuffix : kPlainSuffix));
    fs::rename(path, attempt, error);
    if (error) return;
    // From here on, each deletion must act on the new name.
    path = attempt;
    try {
      bool tooLarge = false;
      auto text = readAll(fd.get(), kMaxRecordBytes, tooLarge);
      if (!text) return drop(path, "the crash record cannot be read.");
      auto record = parseRecord(*text);
      if (!record) return drop(path, "the crash record is not readable.");
      if (record->time == 0) record->time = static_cast<double>(info.st_mtime);
      if (!symbolise) log("Crash report " + stem + " is sent without symbols: reading them ended the last run.");

      // The digits after the last '-' are the random id made by openRecord. Taking it from the
      // name gives a repeated conversion the same event id. A name without a usable id gets a new
      // random one.
      std::string id = stem.substr(stem.rfind('-') + 1);
      if (id.size() != 32) id = randomHex(16);
      Event event = eventOf(*record, id, options_.sendDefaultPii, symbolise);
      if (options_.beforeSend) {
        // Caught here rather than by the outer handler, so that the log blames the hook and not
        // the record.
        try {
          event = options_.beforeSend(std::move(event));
        } catch (const std::exception& e) {
          return drop(path, std::string("the before-send hook failed: ") + e.what());
        }
      }
      std::string envelope = envelopeOf(event, options_.dsn);
      if (envelope.size() > kMaxEnvelopeBytes) return drop(path, "its envelope would be too large.");
      // The envelope is stored before the record is removed. If the process ends in between, the
      // next conversion replaces the envelope under the same name; the opposite order could lose
      // the crash.
      if (!writeAtomically(folder_ / (stem + kEnvelopeSuffix), envelope)) {
        log("Crash report " + stem + " could not be queued: " + std::strerror(errno));
        return;  // the record stays for the next start
      }
      fs::remove(path, error);
    } catch (const std::exception& e) {
      drop(path, std::string("the crash record is not readable (") + e.what() + ").");
    }
  }

  void limitQueue() {
    auto queued = filesEndingIn(folder_, kEnvelopeSuffix);
    // Written as an addition because size minus the limit would wrap for a short queue. With 32
    // envelopes and a limit of 30, entries 0 and 1 go, which are the oldest.
    for (std::size_t i = 0; i + kMaxEnvelopes < queued.size(); ++i) drop(queued[i], "the queue is full.");
  }

  // True when the queue is empty afterwards.
  bool uploadQueue() {
    auto queued = filesEndingIn(folder_, kEnvelopeSuffix);
    std::size_t left = queued.size();
    for (const auto& path : queued) {
      if (stopping()) return false;
      bool tooLarge = false;
      auto bytes = readFile(path, kMaxEnvelopeBytes, tooLarge);
      if (!bytes) {
        // An envelope that has vanished since the listing, for instance sent by another process
        // using the folder, counts as done and not as unreadable.
        if (std::error_code missing; !fs::exists(path, missing) && !missing) {
          --left;
          continue;
        }
        drop(path, tooLarge ? "the envelope is too large." : "the envelope cannot be read.");
        --left;
        continue;
      }
      if (!readableEnvelope(*bytes)) {
        drop(path, "the envelope is not readable.");
        --left;
        continue;
      }
      UploadRequest request;
      request.url = dsn_.uploadURL;
      request.headers = {{"Content-Type", "application/x-sentry-envelope"},
                         {"X-Sentry-Auth", "Sentry sentry_version=7, sentry_client=orvane-crash-client/1.0, sentry_key=" + dsn_.key}};
      request.body = std::move(*bytes);
      std::optional<int> status;
      try {
        status = options_.transport(request);
      } catch (const std::exception& e) {
        // A throwing transport is treated like one that got no answer: status stays empty and the
        // envelope is kept.
        log(std::string("Crash report upload failed: ") + e.what());
      }
      // Anything but success keeps it; the rest are not tried before the next flush.
      if (!status || *status < 200 || *status > 299) return false;
      std::error_code error;
      fs::remove(path, error);
      --left;
    }
    return left == 0;
  }

  Options options_;
  DSN dsn_;
  fs::path folder_;
  fs::path recordPath_;
  std::string recordId_;
  int recordFd_ = -1;

  std::thread worker_;
  std::mutex lock_;
  std::condition_variable wake_;
  std::uint64_t requested_ = 0, completed_ = 0;
  bool queueEmpty_ = false;
  bool stopping_ = false;
};

// Process-wide and never destroyed: the handlers and the worker live until the process ends.
struct Global {
  // Guards client, which is null while nothing is started. It is shared so that a flush under way
  // keeps its client alive when close lets go of it.
  std::mutex lock;
  std::shared_ptr<Client> client;
};
Global& global() {
  static Global* g = new Global;
  return *g;
}

// Refuses instead of ignoring, so that a caller does not believe something is collected that is
// not. Anything but the default fails, including a negative breadcrumb count or a NaN sample rate.
void refuseCollections(const Options& o) {
  auto refuse = [](const char* name) {
    return std::invalid_argument(std::string("This crash-reporting client cannot honour ") + name + ".");
  };
  if (o.maxBreadcrumbs != 0) throw refuse("breadcrumbs");
  if (o.captureFailedRequests) throw refuse("capturing failed HTTP requests");
  if (o.networkTracking) throw refuse("network request tracking");
  if (o.fileIOTracing) throw refuse("file input and output tracing");
  if (o.automaticPerformanceTracing) throw refuse("automatic performance tracing");
  if (o.captureLogMessages) throw refuse("capturing log messages");
  if (o.tracesSampleRate != 0) throw refuse("performance traces");
}

}  // namespace

// Optional fields that are unset, and empty lists of images, exceptions and threads, are left out
// instead of being written as null or empty. Addresses become hex strings, while sizes and ids
// stay numbers.
nlohmann::json toJSON(const Event& event) {
  JSON out = JSON::object();
  out["event_id"] = event.eventId;
  out["timestamp"] = event.timestamp;
  out["platform"] = "native";
  out["level"] = event.level;
  if (event.environment) out["environment"] = *event.environment;
  if (event.release) out["release"] = *event.release;
  if (event.dist) out["dist"] = *event.dist;
  if (event.user) out["user"] = *event.user;
  if (event.request) out["request"] = *event.request;
  if (event.serverName) out["server_name"] = *event.serverName;
  if (event.breadcrumbs) out["breadcrumbs"] = JSON{{"values", *event.breadcrumbs}};
  if (event.extra) out["extra"] = *event.extra;
  if (event.contexts) {
    JSON contexts = JSON::object();
    for (const auto& [name, context] : *event.contexts) contexts[name] = context;
    out["contexts"] = std::move(contexts);
  }
  if (!event.images.empty()) {
    JSON images = JSON::array();
    for (const auto& image : event.images) {
      JSON i{{"type", "elf"}, {"image_addr", hexAddress(image.imageAddress)}, {"image_size", image.imageSize}};
      if (image.codeFile) i["code_file"] = *image.codeFile;
      if (image.buildId) i["code_id"] = *image.buildId;
      images.push_back(std::move(i));
    }
    out["debug_meta"] = JSON{{"images", std::move(images)}};
  }
  if (!event.exceptions.empty()) {
    JSON values = JSON::array();
    for (const auto& e : event.exceptions) {
      JSON signal{{"number", e.signal}, {"code", e.code}, {"name", e.type}};
      if (e.codeName) signal["code_name"] = *e.codeName;
      JSON mechanism{{"type", "signalhandler"}, {"handled", false}, {"meta", JSON{{"signal", std::move(signal)}}}};
      if (e.faultAddress) mechanism["data"] = JSON{{"fault_address", hexAddress(*e.faultAddress)}};
      JSON v{{"type", e.type}, {"value", e.value}, {"mechanism", std::move(mechanism)}};
      if (e.threadId) v["thread_id"] = *e.threadId;
      if (e.stacktrace) v["stacktrace"] = stacktraceJSON(*e.stacktrace);
      values.push_back(std::move(v));
    }
    out["exception"] = JSON{{"values", std::move(values)}};
  }
  if (!event.threads.empty()) {
    JSON values = JSON::array();
    for (const auto& t : event.threads) {
      JSON v{{"id", t.id}, {"crashed", t.crashed}};
      if (t.stacktrace) v["stacktrace"] = stacktraceJSON(*t.stacktrace);
      values.push_back(std::move(v));
    }
    out["threads"] = JSON{{"values", std::move(values)}};
  }
  if (event.stacktrace) out["stacktrace"] = stacktraceJSON(*event.stacktrace);
  return out;
}

void start(const std::function<void(Options&)>& configure) {
  // Held until the end, so two starts cannot both succeed. configure runs under it too and must
  // not call start, flush, close or queueFolder, which take the same lock.
  std::lock_guard guard(global().lock);
  if (global().client) throw std::logic_error("The crash-reporting client is already started.");
  Options options;
  configure(options);
  refuseCollections(options);
  if (!options.transport) throw std::invalid_argument("The crash-reporting client needs a transport.");
  DSN dsn = parseDSN(options.dsn);
  // The queue's folder is the caller's to name: the client deletes stale files of its own kinds
  // there, so it never guesses one.
  if (!options.cacheFolder || !options.cacheFolder->is_absolute())
    throw std::invalid_argument("The crash-reporting client needs an absolute folder of its own for its queue.");
  // Copied out because options is moved into the client below.
  fs::path folder = *options.cacheFolder;
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) throw std::runtime_error("The crash-report folder cannot be made: " + error.message());

  auto client = std::make_shared<Client>(std::move(options), std::move(dsn), folder);
  // The record comes first because the handlers need its descriptor. The worker comes last: it
  // reads the record's path without a lock, and a failed handler installation then has no thread
  // to stop.
  client->openRecord();
  if (!detail::installHandlers(client->recordFd(), client->recordPrefix())) {
    client->stop();
    throw std::runtime_error("The crash handler's signal stack cannot be made.");
  }
  client->startWorker();
  global().client = std::move(client);
}

bool flush(double timeoutSeconds) {
  // The reference is copied and the lock released before waiting; otherwise a long flush would
  // hold up close and queueFolder.
  std::shared_ptr<Client> client;
  {
    std::lock_guard guard(global().lock);
    client = global().client;
  }
  return client && client->flush(timeoutSeconds);
}

void close() {
  std::shared_ptr<Client> client;
  {
    std::lock_guard guard(global().lock);
    // Emptying the shared pointer makes a second close return at once and a later flush give
    // false.
    client = std::move(global().client);
    if (!client) return;
    // Done under the lock, so that a start on another thread cannot install its handlers first and
    // have them removed here.
    detail::uninstallHandlers();
  }
  // Outside the lock, since it may wait for an upload that takes long.
  client->stop();
}

// Gives a copy, which stays valid after the client is closed; nothing when no client is running.
std::optional<std::filesystem::path> queueFolder() {
  std::lock_guard guard(global().lock);
  if (!global().client) return std::nullopt;
  return global().client->folder();
}

}  // namespace orvane::CrashClient
