/*
 * Turns a fatal signal into a raw text record on a descriptor opened earlier, then lets the signal
 * kill the process. installHandlers stores the descriptor and prefix before it hooks the five
 * signals; from then on the first thread to crash claims the record in onFatalSignal and writes,
 * in turn, the signal, its own frames and the loaded modules. All text goes through one static
 * buffered writer, and the memory map is read into static arrays, so the handler needs no heap.
 * uninstallHandlers undoes the installation.
 */
#include "CrashClient/SignalHandler.hpp"

#define UNW_LOCAL_ONLY
#include <elf.h>
#include <fcntl.h>
#include <libunwind.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace orvane::CrashClient::detail {
namespace {

// Everything below is touched by the handler, so it is set up before the handlers go in and
// the handler itself allocates nothing, takes no lock and calls only async-signal-safe code.
constexpr std::array<int, 5> kSignals{SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr int kMaxFrames = 128;
// Room for the handler and the unwinder, on pages apart from the thread's own stack, so that a
// stack overflow can still be recorded.
constexpr std::size_t kAltStackSize = 256 * 1024;

int recordFd = -1;
std::string recordPrefix;
struct sigaction previous[kSignals.size()];
stack_t previousStack{};
void* altStack = nullptr;
bool installed = false;

// Kernel id of the thread that owns the record, 0 while none does. It is never set back, so one
// process writes at most one record.
std::atomic<long> crashingThread{0};

// A buffered writer over write(2).
struct Out {
  int fd;
  char buffer[4096];
  std::size_t used = 0;

  // Writes until the buffer is empty: a short write continues from where it stopped and an
  // interrupted one is repeated. On any other error the rest is dropped, since the handler must go
  // on to end the process.
  void flush() {
    std::size_t done = 0;
    while (done < used) {
      ssize_t n = ::write(fd, buffer + done, used - done);
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        break;
      }
      done += static_cast<std::size_t>(n);
    }
    used = 0;
  }
  void put(const char* text, std::size_t length) {
    while (length > 0) {
      if (used == sizeof buffer) flush();
      // Takes the smaller of the free room and what is left. With 4090 bytes used and 10 to put, 6
      // go in now, the full buffer is flushed, and the last 4 start the next one.
      std::size_t take = sizeof buffer - used < length ? sizeof buffer - used : length;
      std::memcpy(buffer + used, text, take);
      used += take;
      text += take;
      length -= take;
    }
  }
  void put(const char* text) { put(text, std::strlen(text)); }
  void hex(std::uint64_t value) {
    char digits[19] = "0x";
    for (int i = 0; i < 16; ++i) digits[2 + i] = "0123456789abcdef"[(value >> (60 - 4 * i)) & 0xf];
    put(digits, 18);
  }
  void dec(long long value) {
    char digits[24];
    int n = 0;
    // Negates in unsigned arithmetic, because the lowest long long has no positive counterpart.
    // For -6, v is 6 and the sign goes out before the digits, which were gathered last digit
    // first.
    unsigned long long v = value < 0 ? 0ull - static_cast<unsigned long long>(value) : static_cast<unsigned long long>(value);
    do {
      digits[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v);
    if (value < 0) put("-", 1);
    while (n) put(&digits[--n], 1);
  }
};

Out out{.fd = -1, .buffer = {}, .used = 0};

// /proc/self/maps, read into storage that exists before the crash.
char mapsText[512 * 1024];

struct Mapping {
  std::uint64_t start = 0, end = 0, offset = 0, inode = 0;
  bool readable = false;
  const char* path = nullptr;  // into mapsText, NUL-terminated
};
constexpr std::size_t kMaxMappings = 4096;
Mapping mappings[kMaxMappings];

std::uint64_t parseHex(const char*& p) {
  std::uint64_t v = 0;
  for (;; ++p) {
    char c = *p;
    if (c >= '0' && c <= '9') v = v * 16 + static_cast<std::uint64_t>(c - '0');
    else if (c >= 'a' && c <= 'f') v = v * 16 + static_cast<std::uint64_t>(c - 'a' + 10);
    else return v;
  }
}
std::uint64_t parseDec(const char*& p) {
  std::uint64_t v = 0;
  while (*p >= '0' && *p <= '9') v = v * 10 + static_cast<std::uint64_t>(*p++ - '0');
  return v;
}

std::size_t readMappings() {
  int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  std::size_t length = 0;
  // One byte is kept back for the closing NUL. A longer map is cut, and the line loop drops the
  // unfinished last line.
  while (length < sizeof mapsText - 1) {
    ssize_t n = ::read(fd, mapsText + length, sizeof mapsText - 1 - length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    length += static_cast<std::size_t>(n);
  }
  ::close(fd);
  mapsText[length] = '\0';

  std::size_t count = 0;
  char* line = mapsText;
  while (*line && count < kMaxMappings) {
    char* eol = std::strchr(line, '\n');
    if (!eol) break;  // a cut last line
    *eol = '\0';
    // For "7f12a000-7f12c000 r-xp 00001000 08:02 1234 /usr/lib/libdemo.so" this gives start
    // 0x7f12a000, end 0x7f12c000, readable, offset 0x1000 and inode 1234.
    const char* p = line;
    Mapping m;
    m.start = parseHex(p);
    if (*p++ != '-') break;
    m.end = parseHex(p);
    if (*p++ != ' ') break;
    m.readable = p[0] == 'r';
    while (*p && *p != ' ') ++p;
    while (*p == ' ') ++p;
    m.offset = parseHex(p);
    while (*p == ' ') ++p;
    while (*p && *p != ' ') ++p;  // device
    while (*p == ' ') ++p;
    m.inode = parseDec(p);
    while (*p == ' ') ++p;
    // An anonymous mapping has no path; p then stands on the NUL and path is an empty string, not
    // null.
    m.path = p;
    mappings[count++] = m;
    line = eol + 1;
  }
  return count;
}

// The build id from the ELF notes of a module whose first page is mapped readable at `m`.
std::size_t buildId(const Mapping& m, std::uint64_t moduleEnd, unsigned char* id, std::size_t capacity) {
  if (!m.readable || m.end - m.start < sizeof(Elf64_Ehdr)) return 0;
  const auto* header = reinterpret_cast<const Elf64_Ehdr*>(m.start);
  if (std::memcmp(header->e_ident, ELFMAG, SELFMAG) != 0 || header->e_ident[EI_CLASS] != ELFCLASS64) return 0;
  if (header->e_phentsize != sizeof(Elf64_Phdr)) return 0;
  std::uint64_t phStart = m.start + header->e_phoff;
  std::uint64_t phEnd = phStart + std::uint64_t(header->e_phnum) * sizeof(Elf64_Phdr);
  if (phEnd > m.end || phEnd < phStart) return 0;
  const auto* ph = reinterpret_cast<const Elf64_Phdr*>(phStart);
  std::uint64_t bias = 0;
  // Addresses in an ET_EXEC file are final, so its bias stays 0. Otherwise the first PT_LOAD gives
  // the bias: with p_vaddr 0x400 and p_align 0x1000 the address rounds down to 0, and the bias is
  // m.start.
  bool haveBias = header->e_type == ET_EXEC;
  for (int i = 0; i < header->e_phnum && !haveBias; ++i)
    if (ph[i].p_type == PT_LOAD) {
      bias = m.start - (ph[i].p_vaddr & ~(ph[i].p_align ? ph[i].p_align - 1 : 0));
      haveBias = true;
    }
  if (!haveBias) return 0;
  for (int i = 0; i < header->e_phnum; ++i) {
    if (ph[i].p_type != PT_NOTE) continue;
    std::uint64_t at = bias + ph[i].p_vaddr, end = at + ph[i].p_memsz;
    // Only notes inside the first mapping are certain to be readable.
    if (at < m.start || end > m.end || end > moduleEnd || end < at) continue;
    while (at + sizeof(Elf64_Nhdr) <= end) {
      const auto* note = reinterpret_cast<const Elf64_Nhdr*>(at);
      std::uint64_t name = at + sizeof(Elf64_Nhdr);
      // Name and descriptor are each padded to four bytes: a 4-byte name adds 4, a 5-byte one
      // would add 8.
      std::uint64_t desc = name + ((note->n_namesz + 3u) & ~3u);
      std::uint64_t next = desc + ((note->n_descsz + 3u) & ~3u);
      if (next > end || next <= at) break;
      if (note->n_type == NT_GNU_BUILD_ID && note->n_namesz == 4 && std::memcmp(reinterpret_cast<const char*>(name), "GNU", 4) == 0) {
        std::size_t n = note->n_descsz < capacity ? note->n_descsz : capacity;
        std::memcpy(id, reinterpret_cast<const void*>(desc), n);
        return n;
      }
      at = next;
    }
  }
  return 0;
}

void writeModules(Out& out) {
  std::size_t count = readMappings();
  for (std::size_t i = 0; i < count; ++i) {
    const Mapping& first = mappings[i];
    if (first.offset != 0 || first.inode == 0 || first.path[0] != '/') continue;
    // The module spans the following mappings of the same file.
    std::uint64_t end = first.end;
    // Stops at the first mapping of another file, so the mappings must be in address order, as the
    // kernel lists them.
    for (std::size_t j = i + 1; j < count && mappings[j].inode == first.inode && std::strcmp(mappings[j].path, first.path) == 0; ++j)
      end = mappings[j].end;
    unsigned char id[64];
    std::size_t idLength = buildId(first, end, id, sizeof id);
    if (!first.readable || std::memcmp(reinterpret_cast<const void*>(first.start), ELFMAG, SELFMAG) != 0) continue;
    out.put("module ");
    out.hex(first.start);
    out.put(" ");
    out.hex(end);
    out.put(" ");
    if (idLength == 0) out.put("-");
    for (std::size_t k = 0; k < idLength; ++k) {
      char pair[2] = {"0123456789abcdef"[id[k] >> 4], "0123456789abcdef"[id[k] & 0xf]};
      out.put(pair, 2);
    }
    out.put(" ");
    out.put(first.path);
    out.put("\n");
  }
}

void writeFrames(Out& out, ucontext_t* context) {
  unw_cursor_t cursor;
  // The flag tells libunwind that the context comes from a signal handler, so the first address is
  // the interrupted instruction itself and not a return address.
  if (unw_init_local2(&cursor, reinterpret_cast<unw_context_t*>(context), UNW_INIT_SIGNAL_FRAME) != 0) return;
  bool exact = true;
  for (int n = 0; n < kMaxFrames; ++n) {
    unw_word_t ip = 0;
    if (unw_get_reg(&cursor, UNW_REG_IP, &ip) != 0 || ip == 0) break;
    out.put("frame ");
    out.hex(ip);
    out.put(exact ? " exact\n" : " return\n");
    // The frame after a signal frame was interrupted, not called: its address is exact.
    exact = unw_is_signal_frame(&cursor) > 0;
    if (unw_step(&cursor) <= 0) break;
  }
}

void onFatalSignal(int signal, siginfo_t* info, void* context) {
  long self = syscall(SYS_gettid);
  long expected = 0;
  // Only one thread can change 0 to its id. For the others expected now holds the owner's id:
  // another thread waits until the process ends, while the owner, if it comes back here, skips the
  // record and goes straight to dying.
  if (!crashingThread.compare_exchange_strong(expected, self)) {
    if (expected != self) {
      // Another thread is writing its record and will end the process.
      for (;;) pause();
    }
  } else if (recordFd >= 0) {
    int saved = errno;
    out.fd = recordFd;
    out.put(kRecordMagic);
    out.put("\n");
    out.put(recordPrefix.data(), recordPrefix.size());
    out.put("signal ");
    out.dec(signal);
    out.put(" ");
    out.dec(info ? info->si_code : 0);
    out.put(" ");
    out.hex(info ? reinterpret_cast<std::uint64_t>(info->si_addr) : 0);
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    out.put("\ntime ");
    out.dec(now.tv_sec);
    out.put("\nthread ");
    out.dec(self);
    out.put("\n");
    out.flush();  // a fault while unwinding still leaves the signal on disk
    writeFrames(out, static_cast<ucontext_t*>(context));
    out.flush();
    writeModules(out);
    out.put("end\n");
    out.flush();
    errno = saved;
  }
  // Die of the same signal: on return a fault happens again, a sent signal is pending.
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(signal, &fallback, nullptr);
  raise(signal);
}

}  // namespace

bool installHandlers(int fd, std::string prefix) {
  // A second call keeps the first descriptor and prefix and ignores its own.
  if (installed) return true;
  altStack = mmap(nullptr, kAltStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (altStack == MAP_FAILED) {
    altStack = nullptr;
    return false;
  }
  // Set before any sigaction below: a signal may arrive as soon as its handler is in.
  recordFd = fd;
  recordPrefix = std::move(prefix);
  stack_t stack{};
  stack.ss_sp = altStack;
  stack.ss_size = kAltStackSize;
  sigaltstack(&stack, &previousStack);

  struct sigaction action {};
  action.sa_sigaction = onFatalSignal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  // Blocks all five while the handler runs, so none interrupts the record. On Linux a real fault
  // inside the handler then kills the process at once, leaving what was flushed.
  for (int s : kSignals) sigaddset(&action.sa_mask, s);
  for (std::size_t i = 0; i < kSignals.size(); ++i) sigaction(kSignals[i], &action, &previous[i]);
  installed = true;
  return true;
}

// Call it on the thread that installed the handlers, since sigaltstack acts on the calling thread
// alone.
void uninstallHandlers() {
  if (!installed) return;
  // Handlers first: one still in place would run on the stack that is unmapped below.
  for (std::size_t i = 0; i < kSignals.size(); ++i) sigaction(kSignals[i], &previous[i], nullptr);
  if (previousStack.ss_flags & SS_DISABLE || !previousStack.ss_sp) {
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, nullptr);
  } else {
    sigaltstack(&previousStack, nullptr);
  }
  munmap(altStack, kAltStackSize);
  altStack = nullptr;
  recordFd = -1;
  installed = false;
}

}  // namespace orvane::CrashClient::detail
