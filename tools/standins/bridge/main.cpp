// A stand-in for the compiler bridge, for the tests and benchmarks.
//
// It reads one framed request from standard input and answers it: the
// version query with a fixed version, a compile request with IR made from its
// first model (ir_builder.hpp; a model that is no IR is echoed). A compile
// request also appends a line "compile to <kind>" to "out.txt" in its
// temp_dir and to the file at its log_path, and writes a small Graphviz text
// to its graph_dump_path, each when given and when it can be opened. Environment variables steer it:
//
//   NORVANE_STANDIN_BRIDGE_LOG    a file to which each run appends one JSON
//                                 line: pid, argv, the four bridge environment
//                                 entries, the open descriptors, whether
//                                 SIGPIPE has its default action, the blocked
//                                 signals and the request bytes in hex.
//   NORVANE_STANDIN_BRIDGE_FAULT  faults per request kind, such as
//                                 "version=junk,compile=code:8".
//   NORVANE_STANDIN_BRIDGE_EDF_NODES  the node kinds of an EDF answer, such
//                                 as "Npu,Npu,Cpu,Copy,Copy,Copy".
//
// Faults (the request is read whole first unless said otherwise):
//   ok            the normal answer
//   junk          text before the frame
//   after         the normal answer, then 1 MiB of bytes after it
//   early         the answer first (a 1 MiB output for a compile), then the
//                 request is read
//   zero_length   a frame of length 0
//   garbage       a frame holding bytes that are no message
//   non_utf8      a string field that is not UTF-8
//   wrong_wire    a defined field with the wrong wire type
//   long_length   a length far past the bytes that follow, then exit
//   zero_in_junk  text with a 0 byte in it, then exit
//   crash         killed by SIGSEGV before answering
//   exit1         the normal answer, then exit status 1
//   segv          the normal answer, then killed by SIGSEGV
//   no_read       reads only the frame's first message byte, then exits
//   code:N        a compile answered with error code N
//   unreadable    a compile answered with output bytes that are no IR
//   echo          a compile answered with its first model, unchanged
//   rlir          a compile answered with a ResourceLir of one Commit
//   hang          never answers
#include <dirent.h>
#include <malloc.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ir_builder.hpp"
#include "npu/bridge/bridge.pb.h"

namespace {

namespace proto = npu::bridge::proto;

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "norvane-compiler-bridge (stand-in): %s\n", what);
  std::exit(3);
}

bool read_exact(void* into, std::size_t n) {
  auto* p = static_cast<char*>(into);
  while (n > 0) {
    const ssize_t got = ::read(0, p, n);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

void write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(1, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) die("cannot write the reply");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string length_bytes(std::uint64_t n) {
  std::string out(8, '\0');
  for (int i = 0; i < 8; ++i) out[static_cast<std::size_t>(i)] = static_cast<char>((n >> (56 - 8 * i)) & 0xff);
  return out;
}

void write_frame(std::string_view message) {
  write_all(length_bytes(message.size()));
  write_all(message);
}

std::string fault_for(std::string_view kind) {
  const char* spec = std::getenv("NORVANE_STANDIN_BRIDGE_FAULT");
  if (spec == nullptr) return "ok";
  std::string_view rest(spec);
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    const std::size_t eq = item.find('=');
    if (eq != std::string_view::npos && item.substr(0, eq) == kind) return std::string(item.substr(eq + 1));
  }
  return "ok";
}

std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// A JSON string literal of `text`.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Writes one JSON object: keys and values are added in order.
class Json {
 public:
  Json& key(std::string_view name) {
    comma();
    out_ += quoted(name);
    out_ += ':';
    fresh_ = true;
    return *this;
  }
  Json& value(std::string_view raw) {
    comma();
    out_ += raw;
    return *this;
  }
  Json& open(char c) {
    comma();
    out_ += c;
    fresh_ = true;
    return *this;
  }
  Json& close(char c) {
    out_ += c;
    fresh_ = false;
    return *this;
  }
  const std::string& text() const { return out_; }

 private:
  void comma() {
    if (!fresh_) out_ += ',';
    fresh_ = false;
  }
  std::string out_;
  bool fresh_ = true;
};

void log_run(int argc, char** argv, std::string_view request) {
  const char* path = std::getenv("NORVANE_STANDIN_BRIDGE_LOG");
  if (path == nullptr || *path == '\0') return;
  Json w;
  w.open('{');
  w.key("pid").value(std::to_string(::getpid()));
  w.key("argv").open('[');
  for (int i = 0; i < argc; ++i) w.value(quoted(argv[i]));
  w.close(']');
  w.key("env").open('{');
  for (const char* name :
       {"SKIP_ATEN_KERNELIZATION", "EXPERIMENTAL_LOWER_ONLY_EINSUM_BY_DPE", "DUMP_PE_PROGRAM", "CLICOLOR_FORCE"}) {
    const char* value = std::getenv(name);
    w.key(name).value(value != nullptr ? quoted(value) : "null");
  }
  w.close('}');
  w.key("fds").open('[');
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    const int own = ::dirfd(dir);
    std::vector<long> fds;
    while (const dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      const long fd = std::strtol(entry->d_name, nullptr, 10);
      if (fd != own) fds.push_back(fd);
    }
    ::closedir(dir);
    std::sort(fds.begin(), fds.end());
    for (long fd : fds) w.value(std::to_string(fd));
  }
  w.close(']');
  struct sigaction pipe_action {};
  ::sigaction(SIGPIPE, nullptr, &pipe_action);
  w.key("sigpipe_default").value(pipe_action.sa_handler == SIG_DFL ? "true" : "false");
  sigset_t blocked;
  sigemptyset(&blocked);
  ::sigprocmask(SIG_BLOCK, nullptr, &blocked);
  w.key("blocked_signals").open('[');
  for (int sig = 1; sig < NSIG; ++sig)
    if (sigismember(&blocked, sig) == 1) w.value(std::to_string(sig));
  w.close(']');
  w.key("request").value(quoted(hex(request)));
  w.close('}');
  std::string line(w.text());
  line += '\n';
  FILE* file = std::fopen(path, "a");
  if (file == nullptr) die("cannot open the log");
  std::fwrite(line.data(), 1, line.size(), file);
  std::fclose(file);
}

// A request as read: the message, and the compile request's models as
// windows on the request's bytes. The models are nearly all of a compile
// request, so they are not copied out of it: a message that is one compile
// field is walked, its models' places noted and its other fields parsed as
// a message of their own (in their order, so the same values result). Any
// other message, or one the walk does not follow, is parsed whole and its
// models are windows on the parsed message.
struct Request {
  proto::BridgeRequest message;
  std::vector<std::string_view> models;
};

// A varint at the front of `in`, taken off it.
std::optional<std::uint64_t> take_varint(std::string_view& in) {
  std::uint64_t value = 0;
  for (int shift = 0; shift < 64 && !in.empty(); shift += 7) {
    const auto byte = static_cast<unsigned char>(in.front());
    in.remove_prefix(1);
    if (shift == 63 && byte > 1) return std::nullopt;  // past 64 bits
    value |= std::uint64_t{byte & 0x7fu} << shift;
    if ((byte & 0x80u) == 0) return value;
  }
  return std::nullopt;
}

// The `length`-byte front of `in`, taken off it.
std::optional<std::string_view> take_bytes(std::string_view& in, std::uint64_t length) {
  if (length > in.size()) return std::nullopt;
  const std::string_view front = in.substr(0, static_cast<std::size_t>(length));
  in.remove_prefix(front.size());
  return front;
}

// The walk of a compile request's fields: false when it cannot follow them.
bool split_compile(std::string_view body, std::string& rest, std::vector<std::string_view>& models) {
  constexpr std::uint64_t kModelsKey = (proto::CompileRequest::kModelsFieldNumber << 3) | 2;
  while (!body.empty()) {
    const std::string_view field_start = body;
    const std::optional<std::uint64_t> key = take_varint(body);
    if (!key) return false;
    std::optional<std::string_view> value;
    switch (*key & 7) {
      case 0:
        if (!take_varint(body)) return false;
        break;
      case 1:
        if (!take_bytes(body, 8)) return false;
        break;
      case 2: {
        const std::optional<std::uint64_t> length = take_varint(body);
        if (!length || !(value = take_bytes(body, *length))) return false;
        break;
      }
      case 5:
        if (!take_bytes(body, 4)) return false;
        break;
      default:  // groups and invalid wire types: the whole parse decides
        return false;
    }
    if (*key == kModelsKey) {
      models.push_back(*value);
    } else {
      rest.append(field_start.substr(0, field_start.size() - body.size()));
    }
  }
  return true;
}

std::optional<Request> parse_request(std::string_view bytes) {
  constexpr std::uint64_t kCompileKey = (proto::BridgeRequest::kCompileFieldNumber << 3) | 2;
  Request out;
  std::string_view walk = bytes;
  std::string rest;
  if (take_varint(walk) == kCompileKey) {
    const std::optional<std::uint64_t> length = take_varint(walk);
    if (length && *length == walk.size() && split_compile(walk, rest, out.models)) {
      if (!out.message.mutable_compile()->ParseFromString(rest)) return std::nullopt;
      return out;
    }
  }
  out.models.clear();
  if (!out.message.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) return std::nullopt;
  for (const std::string& model : out.message.compile().models()) out.models.emplace_back(model);
  return out;
}

// A run is short and most of its memory is touched once: faulting it in page
// by page cost more than reading the model. So the heap is grown at once by
// kHeapReserve from a huge-page boundary on, asked to be backed by huge
// pages, and never given back, and blocks up to kMmapLimit come from it
// rather than from mappings of their own. Without transparent huge pages
// nothing changes but the reserve.
constexpr int kHeapReserve = 64 << 20;
constexpr int kMmapLimit = 32 << 20;
constexpr std::uintptr_t kHugePage = 2 << 20;
constexpr std::size_t kHeapProbe = 1 << 20;  // more than the start-up heap has left
constexpr int kCollapse = 25;                 // MADV_COLLAPSE (Linux 6.1), not in every libc's headers

void reserve_heap() {
  if (::mallopt(M_MMAP_THRESHOLD, kMmapLimit) == 0 || ::mallopt(M_TRIM_THRESHOLD, 2 * kHeapReserve) == 0 ||
      ::mallopt(M_TOP_PAD, kHeapReserve) == 0)
    return;
  // The break is moved to the next huge-page boundary first; malloc leaves
  // the gap (never touched) and grows its heap from there.
  const auto now = reinterpret_cast<std::uintptr_t>(::sbrk(0));
  const std::uintptr_t start = (now + kHugePage - 1) / kHugePage * kHugePage;
  if (start > now && ::sbrk(static_cast<std::intptr_t>(start - now)) == reinterpret_cast<void*>(-1)) return;
  // A block larger than the heap's free top grows it, by the pad as well.
  void* volatile probe = std::malloc(kHeapProbe);
  std::free(probe);
  const auto end = reinterpret_cast<std::uintptr_t>(::sbrk(0));
  if (end < start + kHugePage) return;
  ::madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
  // The probe has already touched the first huge page's worth in small
  // pages, and the first blocks go there: it is made one huge page now.
  ::madvise(reinterpret_cast<void*>(start), kHugePage, kCollapse);
}

// Ends the run once everything is written: what it read and built is not
// taken apart first. Nothing is buffered (replies and dumps are written
// whole, the log files are closed).
[[noreturn]] void finish(int status) { std::_Exit(status); }

[[noreturn]] void crash() {
  ::signal(SIGSEGV, SIG_DFL);
  ::raise(SIGSEGV);
  std::abort();
}

[[noreturn]] void hang() {
  for (;;) ::pause();
}

std::string version_reply(const std::string& fault) {
  if (fault == "non_utf8") return std::string("\x0a\x02\xff\xfe", 4);
  if (fault == "wrong_wire") return std::string("\x08\x01", 2);
  proto::GetVersionResponse reply;
  reply.set_version("0.0.0-standin");
  reply.set_git_revision("5tand1n00");
  reply.set_build_time("1970-01-01T00:00:00Z");
  return reply.SerializeAsString();
}

std::string target_of(const proto::CompileRequest& request) {
  return request.options().has_target_ir() ? request.options().target_ir() : std::string("edf");
}

void append_line(const std::string& path, const std::string& line) {
  FILE* file = std::fopen(path.c_str(), "a");
  if (file == nullptr) return;
  std::fwrite(line.data(), 1, line.size(), file);
  std::fclose(file);
}

// The files a bridge leaves: its log, its graph dump and the scratch files;
// a path that cannot be opened is skipped.
void write_dumps(const proto::CompileRequest& request) {
  const std::string line = "compile to " + target_of(request) + "\n";
  if (request.has_temp_dir()) append_line(request.temp_dir() + "/out.txt", line);
  if (request.has_log_path()) append_line(request.log_path(), line);
  if (request.options().has_graph_dump_path()) {
    FILE* file = std::fopen(request.options().graph_dump_path().c_str(), "w");
    if (file == nullptr) return;
    std::fputs("digraph standin {}\n", file);
    std::fclose(file);
  }
}

std::string compile_reply(const std::string& fault, const proto::CompileRequest& request,
                          const std::vector<std::string_view>& models) {
  if (fault == "wrong_wire") return std::string("\x18\x01", 2);
  if (fault == "non_utf8") return std::string("\x1a\x03\x32\x01\xff", 5);
  proto::CompileResponse reply;
  if (fault.starts_with("code:")) {
    reply.set_error(static_cast<proto::BridgeErrorCode>(std::strtol(fault.c_str() + 5, nullptr, 10)));
    return reply.SerializeAsString();
  }
  proto::CompilerOutput& out = *reply.mutable_output();
  if (fault == "early") {
    out.set_output(std::string(1 << 20, 'x'));
  } else if (fault == "unreadable") {
    out.set_output("stand-in bridge: no IR here");
  } else if (fault == "rlir") {
    out.set_output(npu::standin::resource_lir_output());
  } else if (fault == "echo" && !models.empty()) {
    out.set_output(std::string(models[0]));
  } else if (!models.empty()) {
    std::optional<std::string> built = npu::standin::build_output(models[0], target_of(request));
    if (built) {
      out.set_output(std::move(*built));
    } else {
      out.set_output(std::string(models[0]));
    }
  }
  out.set_number_of_models(static_cast<std::uint32_t>(models.size()));
  return reply.SerializeAsString();
}

}  // namespace

int main(int argc, char** argv) {
  const rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);

  // The frame's length and the message's first byte tell the request kind.
  std::string head(9, '\0');
  if (!read_exact(head.data(), head.size())) die("no request");
  const bool is_compile = head[8] == '\x12';
  if (is_compile) reserve_heap();
  const std::string fault = fault_for(is_compile ? "compile" : "version");
  if (fault == "no_read") {
    log_run(argc, argv, head);
    finish(0);
  }
  std::uint64_t length = 0;
  for (int i = 0; i < 8; ++i) length = (length << 8) | static_cast<unsigned char>(head[static_cast<std::size_t>(i)]);
  if (length == 0 || length > (std::uint64_t{1} << 40)) die("bad request length");

  proto::CompileRequest early_request;
  std::string early;
  if (fault == "early") {
    early = is_compile ? compile_reply(fault, early_request, {}) : version_reply(fault);
    write_frame(early);
  }
  // Room for the whole request, not cleared first: its bytes are read into it.
  const std::size_t size = 8 + static_cast<std::size_t>(length);
  const std::unique_ptr<char[]> storage(new char[size]);
  std::memcpy(storage.get(), head.data(), head.size());
  if (!read_exact(storage.get() + head.size(), size - head.size())) die("request ends early");
  const std::string_view request(storage.get(), size);
  log_run(argc, argv, request);
  if (fault == "early") finish(0);
  if (fault == "hang") hang();
  if (fault == "crash") crash();

  const std::optional<Request> parsed = parse_request(request.substr(8));
  if (!parsed) die("request does not parse");
  const proto::BridgeRequest& message = parsed->message;
  if (fault == "long_length") {
    write_all(length_bytes(std::uint64_t{1} << 40));
    write_all("abc");
    finish(0);
  }
  if (fault == "zero_in_junk") {
    write_all(std::string_view("junk\0" "1234567", 12));
    finish(0);
  }
  if (fault == "zero_length") {
    write_frame("");
    finish(0);
  }
  if (fault == "garbage") {
    write_frame("\xff\xff\xff\xff");
    finish(0);
  }
  if (fault == "junk") write_all("stand-in bridge: compiling\n");

  if (message.has_compile()) write_dumps(message.compile());
  std::string reply =
      message.has_compile() ? compile_reply(fault, message.compile(), parsed->models) : version_reply(fault);
  write_frame(reply);
  if (fault == "after") write_all(std::string(1 << 20, 'z'));
  if (fault == "exit1") finish(1);
  if (fault == "segv") crash();
  finish(0);
}
