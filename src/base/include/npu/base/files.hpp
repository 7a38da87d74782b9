// Reading a file whole, when it must be a regular file: what is not one is
// refused before a byte is read, nothing blocks on it, and the read takes
// exactly the size the file had when it was opened. Opening a file to write
// without waiting for a reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "npu/base/error.hpp"
#include "npu/base/function_ref.hpp"

namespace npu::base {

// Run during waits and long reads; an error ends them with that error (a
// pending Ctrl-C raised as KeyboardInterrupt, say). Null: nothing to run.
using InterruptCheck = Result<void> (*)();

// Reads the regular file `path` (links followed) whole into the bytes that
// `storage` gives for its size, called once before the read. Failures carry
// the OS error (OsError): the error of opening or reading, unchanged; a
// directory, EISDIR, and anything else that is not a regular file (a FIFO, a
// device, a socket), EINVAL, both "<path>: not a regular file"; a file whose
// size changed while it was read, EIO "<path>: the file changed size while
// it was read". A file another process holds a lease on is waited for,
// `check` run every few milliseconds meanwhile; `check` also runs between
// the megabytes of the read.
Result<void> read_regular_file(const std::string& path, InterruptCheck check,
                               FunctionRef<std::span<std::uint8_t>(std::size_t)> storage);

// Opens `path` for writing, created (with `mode` before the umask) or
// truncated, close-on-exec, without waiting in open(): a FIFO with no reader
// in the file's place fails at once with ENXIO rather than holding the caller
// until a reader comes; writes then block as usual. The descriptor, or -1
// with errno set.
int open_for_writing(const std::string& path, unsigned mode);

}  // namespace npu::base
