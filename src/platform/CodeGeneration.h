#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace marquelle {

// The media libraries' run-time code generator (ORC, used by GStreamer and libvips) compiles the
// inner loops of pixel and sample conversions into machine code. It maps that code from a file it
// creates in the first of $XDG_RUNTIME_DIR, $HOME, $TMPDIR and /tmp where it can create, size and
// map one (and from anonymous memory when none will do). On a full file system the file is created
// but its pages cannot be backed, and the first write into them ends the process with SIGBUS. Its
// documented switch ORC_CODE=backup,emulate makes it run each function's C version (or, for a
// program without one, its interpreter) and never map such a file: safe on a full disk, but the
// conversions of less common pictures (4:4:4, 10-bit) then run at about half the speed.
//
// So the generator stays on where its folder has room to spare when the process starts, and is
// switched off (ORC_CODE=backup,emulate) where that folder is full or nearly so. A value already in
// the environment is the user's choice and is kept.
struct CodeGenerationChoice {
  bool generatorOn = false;
  std::string orcCode;  // ORC_CODE in force ("" when unset)
  std::string folder;   // the folder the generator maps its code from; "" for anonymous memory
  std::optional<std::uintmax_t> freeBytes;  // free space of that folder's file system
  std::string explanation;                  // one line for the log
};

// Room the generator's folder must have for it to stay on. The generator itself needs 64 KiB per
// block of code; the rest is a margin, so that a disk about to fill up does not count as roomy.
inline constexpr std::uintmax_t kCodeGenerationHeadroomBytes = 256ull * 1024 * 1024;

// What the decision reads of the process and the file systems; the default reads the real ones.
struct CodeGenerationEnvironment {
  // An environment variable (nullopt when unset).
  std::function<std::optional<std::string>(const char* name)> variable;
  // Whether the generator could map its code from a file in `folder` (created there the way the
  // generator creates it, then removed), and if so the free space of its file system.
  std::function<std::optional<std::uintmax_t>(const std::string& folder)> usableFolderFreeBytes;
  static CodeGenerationEnvironment system();
};

// The choice for an environment, without changing anything.
CodeGenerationChoice decideCodeGeneration(const CodeGenerationEnvironment& environment);

// Decides once per process (the first call; later calls return the same choice) and sets ORC_CODE
// when the generator must stay off. Call before GStreamer or libvips start, while the process has
// one thread if it can: the generator reads the switch once per process.
const CodeGenerationChoice& chooseCodeGeneration();

}  // namespace marquelle
