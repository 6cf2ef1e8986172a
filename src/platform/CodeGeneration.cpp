/*
 * Decides whether run-time code generation stays on by rehearsing the generator's file mapping in
 * candidate folders and comparing the free space with the headroom. The decision reads variables
 * and folders through the environment object's two functions, so it can run on made-up values;
 * system() supplies the real ones. Only chooseCodeGeneration changes the process: it keeps the
 * first decision and exports a non-empty orcCode.
 */
#include "platform/CodeGeneration.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

namespace marquelle {
namespace {

constexpr const char* kSwitchedOff = "backup,emulate";
// The size of one block of generated code, as the generator maps it.
constexpr off_t kCodeBlockBytes = 64 * 1024;

std::optional<std::uintmax_t> probeFolder(const std::string& folder) {
  // The generator's own steps: a file made with mkstemp, removed at once, sized to one block and
  // mapped both executable and writable. Nothing is written into the pages, so a full disk cannot
  // hurt here.
  std::string path = folder + "/orcexec.XXXXXX";
  const int fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  ::unlink(path.c_str());
  std::optional<std::uintmax_t> freeBytes;
  if (::ftruncate(fd, kCodeBlockBytes) == 0) {
    // A file can be created on a file system mounted noexec, yet the executable mapping then
    // fails, so both mappings must succeed before the folder counts.
    void* exec = ::mmap(nullptr, kCodeBlockBytes, PROT_READ | PROT_EXEC, MAP_SHARED, fd, 0);
    void* write = ::mmap(nullptr, kCodeBlockBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    struct statvfs fs {};
    if (exec != MAP_FAILED && write != MAP_FAILED && ::fstatvfs(fd, &fs) == 0) {
      // f_bavail counts blocks open to unprivileged processes, in units of f_frsize: 1,000 blocks
      // of 4,096 bytes give 4,096,000.
      freeBytes = static_cast<std::uintmax_t>(fs.f_bavail) * fs.f_frsize;
    }
    if (exec != MAP_FAILED) ::munmap(exec, kCodeBlockBytes);
    if (write != MAP_FAILED) ::munmap(write, kCodeBlockBytes);
  }
  ::close(fd);
  return freeBytes;
}

// Rounds down: one byte less than 256 MiB prints as 255 MiB.
std::string mebibytes(std::uintmax_t bytes) { return fmt::format("{} MiB", bytes / (1024 * 1024)); }

}  // namespace

CodeGenerationEnvironment CodeGenerationEnvironment::system() {
  return {[](const char* name) -> std::optional<std::string> {
            const char* value = std::getenv(name);
            return value ? std::optional<std::string>(value) : std::nullopt;
          },
          probeFolder};
}

CodeGenerationChoice decideCodeGeneration(const CodeGenerationEnvironment& environment) {
  CodeGenerationChoice choice;
  if (std::optional<std::string> chosen = environment.variable("ORC_CODE")) {
    choice.orcCode = *chosen;
    // Either word anywhere in the value counts as off, so "backup" alone does; a variable set to
    // nothing counts as on.
    choice.generatorOn = chosen->find("emulate") == std::string::npos && chosen->find("backup") == std::string::npos;
    choice.explanation = fmt::format("ORC_CODE={} (set in the environment)", *chosen);
    return choice;
  }
  // The generator's own order; an unset variable is skipped, as it skips it.
  for (const char* name : {"XDG_RUNTIME_DIR", "HOME", "TMPDIR"}) {
    if (std::optional<std::string> folder = environment.variable(name)) {
      // The first usable folder ends the search even when nearly full, since a roomier later one
      // is not where the generator would put its code.
      if (std::optional<std::uintmax_t> free = environment.usableFolderFreeBytes(*folder)) {
        choice.folder = *folder;
        choice.freeBytes = free;
        break;
      }
    }
  }
  if (choice.folder.empty()) {
    if (std::optional<std::uintmax_t> free = environment.usableFolderFreeBytes("/tmp")) {
      choice.folder = "/tmp";
      choice.freeBytes = free;
    }
  }
  if (choice.folder.empty()) {
    choice.generatorOn = true;
    choice.explanation = "generator on (its code in anonymous memory: no folder it could map a file from)";
  } else if (*choice.freeBytes >= kCodeGenerationHeadroomBytes) {
    choice.generatorOn = true;
    choice.explanation =
        fmt::format("generator on (its code in {}, {} free)", choice.folder, mebibytes(*choice.freeBytes));
  } else {
    choice.orcCode = kSwitchedOff;
    choice.explanation = fmt::format("ORC_CODE={} ({} has {} free, under the {} a generator needs to stay safe "
                                     "on a disk that fills up)",
                                     kSwitchedOff, choice.folder, mebibytes(*choice.freeBytes),
                                     mebibytes(kCodeGenerationHeadroomBytes));
  }
  return choice;
}

const CodeGenerationChoice& chooseCodeGeneration() {
  static std::once_flag once;
  static CodeGenerationChoice choice;
  std::call_once(once, [] {
    choice = decideCodeGeneration(CodeGenerationEnvironment::system());
    // The final 0 keeps a value that is already set; an empty orcCode leaves the environment
    // untouched.
    if (!choice.orcCode.empty()) ::setenv("ORC_CODE", choice.orcCode.c_str(), 0);
  });
  return choice;
}

}  // namespace marquelle
