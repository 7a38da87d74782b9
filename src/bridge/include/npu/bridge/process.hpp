// One exchange with a bridge process.
//
// The program "norvane-compiler-bridge" is started by bare name (looked up on
// PATH, no shell, no arguments) with its standard input and output piped,
// standard error inherited, default SIGPIPE, an empty signal mask and no
// descriptor beyond 0 to 2. It inherits the caller's environment, with the
// map's entries over it and CLICOLOR_FORCE=1 over both.
//
// The request is written while the output is read, so a bridge that answers
// before it has read everything cannot stall the exchange. The reply is
// any run of non-zero bytes, then an 8-byte big-endian length whose first
// byte is 0, then that many bytes; its buffer grows with the bytes that
// arrive (never more than 1 MiB ahead of them), so an announced length costs
// nothing by itself. Bytes after the reply are read and dropped until the
// bridge exits. Failures, in the order they are looked at: the write (the
// OS error, "Broken pipe (os error 32)"), an output that ends before the
// reply ("failed to fill whole buffer"), an exit other than status 0
// (MissingResponse). The child is always reaped before the call returns; on
// a failure it is killed first.
//
// While it waits, the exchange calls the interrupt check at least every
// 100 ms; a check that fails ends the exchange with its report (the child is
// killed and reaped). The Python modules pass one that runs the
// interpreter's signal handlers, so Ctrl-C reaches a hung bridge.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "npu/base/error.hpp"
#include "npu/bridge/compile_args.hpp"

namespace npu::bridge {

inline constexpr const char* kBridgeProgram = "norvane-compiler-bridge";

// Runs one bridge process: writes `framed_request` (length and message),
// returns the reply's message bytes.
base::Result<std::string> exchange(std::string framed_request, const EnvMap* env, InterruptCheck check);

// The reply frame of an exchange, read as it arrives: the non-zero bytes
// before the length are dropped, then the 8-byte length is read and the body
// of that length.
class FrameReader {
 public:
  bool complete() const { return state_ == State::Done; }
  // Where the next read may put bytes: into the body directly while it is
  // being read (at most 1 MiB, or as much as has arrived, ahead of it), else
  // into the scratch buffer.
  std::span<char> space(std::span<char> scratch);
  // Takes `n` bytes that a read placed at `where` (from `space`).
  void take(const char* where, std::size_t n);
  // The body read so far (all of it once complete).
  std::string take_body();

 private:
  enum class State : std::uint8_t { Skip, Length, Body, Done };
  State state_ = State::Skip;
  int length_bytes_ = 0;
  std::uint64_t length_ = 0;
  std::uint64_t filled_ = 0;
  std::string body_;
};

}  // namespace npu::bridge
