#pragma once

namespace marquelle {

// The media libraries' run-time code generator (ORC, used by GStreamer and libvips) compiles into a
// file it maps from the first of $XDG_RUNTIME_DIR, $HOME, $TMPDIR and /tmp where it can create
// one. On a full file system the file is created but its pages cannot be backed, and the first
// write into them ends the process with SIGBUS. Its documented switch ORC_CODE=backup,emulate
// makes it run each function's C version (or, for a program without one, its interpreter) and
// never map such a file, so a full disk only fails what really writes to it.
//
// Call before GStreamer or libvips start: the generator reads the switch once per process. A value
// already in the environment is the user's choice and is kept. Returns the value in force.
const char* keepCodeGenerationOffDisk();

}  // namespace marquelle
