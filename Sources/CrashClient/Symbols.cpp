#include "CrashClient/Symbols.hpp"

#include <cxxabi.h>
#include <elfutils/libdw.h>
#include <elfutils/libdwfl.h>
#include <unistd.h>

#include <cstdlib>
#include <map>

#include "Files/Descriptor.hpp"

namespace orvane::CrashClient::detail {
namespace {

// Debug files are looked for by build id on this machine only. The standard finder would also
// ask the debug-info servers named in DEBUGINFOD_URLS (Debian sets it): this client opens no
// socket of its own.
int findDebuginfo(Dwfl_Module* module, void** userdata, const char* moduleName, Dwarf_Addr base, const char* fileName,
                  const char* debuglinkFile, GElf_Word debuglinkCrc, char** debuginfoFileName) {
  return dwfl_build_id_find_debuginfo(module, userdata, moduleName, base, fileName, debuglinkFile, debuglinkCrc,
                                      debuginfoFileName);
}

// symbolize names each file itself through dwfl_report_elf, so this callback has no file to offer.
int noElf(Dwfl_Module*, void**, const char*, Dwarf_Addr, char**, Elf**) { return -1; }

char* debuginfoPath = nullptr;
const Dwfl_Callbacks callbacks = {
    .find_elf = noElf,
    .find_debuginfo = findDebuginfo,
    .section_address = dwfl_offline_section_address,
    .debuginfo_path = &debuginfoPath,
};

std::string hex(const unsigned char* bytes, int length) {
  std::string out;
  for (int i = 0; i < length; ++i) {
    out += "0123456789abcdef"[bytes[i] >> 4];
    out += "0123456789abcdef"[bytes[i] & 0xf];
  }
  return out;
}

// Without the symbol's version ("@@GLIBC_2.34"), demangled.
std::string demangled(std::string name) {
  if (auto at = name.find('@'); at != std::string::npos && at > 0) name.resize(at);
  int status = 0;
  char* text = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
  // A C name such as main does not demangle and is returned as it is, without its version.
  if (status != 0 || !text) return name;
  std::string out(text);
  std::free(text);
  return out;
}

}  // namespace

struct Symbolizer::State {
  std::vector<Module> modules;
  Dwfl* dwfl = nullptr;
  std::map<std::size_t, Dwfl_Module*> reported;  // by index into modules; null when unusable
};

Symbolizer::Symbolizer(std::vector<Module> modules) : state_(std::make_unique<State>()) {
  state_->modules = std::move(modules);
  state_->dwfl = dwfl_begin(&callbacks);
}

Symbolizer::~Symbolizer() {
  if (state_->dwfl) dwfl_end(state_->dwfl);
}

const Module* Symbolizer::moduleAt(std::uint64_t address) const {
  for (const auto& m : state_->modules)
    if (address >= m.start && address < m.end) return &m;
  return nullptr;
}

Symbol Symbolizer::symbolize(std::uint64_t address) {
  Symbol symbol;
  const Module* module = moduleAt(address);
  if (!module || !state_->dwfl) return symbol;
  std::size_t index = static_cast<std::size_t>(module - state_->modules.data());
  auto found = state_->reported.find(index);
  if (found == state_->reported.end()) {
    Dwfl_Module* m = nullptr;
    // A module named in a record is read only when it is a regular file: a FIFO or a device
    // there would block the reader or feed it without end.
    if (int fd = files::openRegularFile(module->path.c_str()); fd >= 0) {
      dwfl_report_begin_add(state_->dwfl);
      // On success the descriptor belongs to libdwfl.
      m = dwfl_report_elf(state_->dwfl, module->path.c_str(), module->path.c_str(), fd, module->start, false);
      dwfl_report_end(state_->dwfl, nullptr, nullptr);
      if (!m) ::close(fd);
    }
    if (m && module->buildId) {
      const unsigned char* bits = nullptr;
      GElf_Addr vaddr = 0;
      int length = dwfl_module_build_id(m, &bits, &vaddr);
      if (length <= 0 || hex(bits, length) != *module->buildId) m = nullptr;
    }
    found = state_->reported.emplace(index, m).first;
  }
  Dwfl_Module* m = found->second;
  if (!m) return symbol;
  GElf_Off offset = 0;
  GElf_Sym sym;
  if (const char* name = dwfl_module_addrinfo(m, address, &offset, &sym, nullptr, nullptr, nullptr))
    symbol.function = demangled(name);
  if (Dwfl_Line* line = dwfl_module_getsrc(m, address)) {
    int lineno = 0;
    if (const char* file = dwfl_lineinfo(line, nullptr, &lineno, nullptr, nullptr, nullptr)) {
      symbol.filename = file;
      if (lineno > 0) symbol.line = lineno;
    }
    return symbol;
  }
  // Without .debug_aranges (clang leaves them out) libdw finds no unit for the address: ask
  // each unit itself.
  Dwarf_Addr bias = 0;
  for (Dwarf_Die* unit = nullptr; (unit = dwfl_module_nextcu(m, unit, &bias));) {
    if (dwarf_haspc(unit, address - bias) <= 0) continue;
    if (Dwarf_Line* line = dwarf_getsrc_die(unit, address - bias)) {
      int lineno = 0;
      if (const char* file = dwarf_linesrc(line, nullptr, nullptr)) symbol.filename = file;
      if (dwarf_lineno(line, &lineno) == 0 && lineno > 0) symbol.line = lineno;
    }
    break;
  }
  return symbol;
}

}  // namespace orvane::CrashClient::detail
