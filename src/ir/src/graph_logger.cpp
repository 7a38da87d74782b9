#include "npu/ir/graph_logger.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <span>
#include <system_error>

#include <fmt/format.h>

#include "npu/ir/graph.hpp"

namespace npu::ir {
namespace {

constexpr std::string_view kDotHead = "digraph DAG {\nrankdir=TB;\n";
constexpr std::string_view kDotTail = "}\n";

// Writes all of `bytes` to `fd`; the errno of the first failing write, or 0.
int write_whole(int fd, std::span<const char> bytes) {
  while (!bytes.empty()) {
    ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes = bytes.subspan(static_cast<std::size_t>(written));
  }
  return 0;
}

// The dot file of `inner`; nothing at all before the first logged graph.
base::Result<void> write_dot_file(const GraphLoggerInner& inner) {
  if (inner.graph_index == 0) return {};
  std::filesystem::path parent = std::filesystem::path(inner.filepath).parent_path();
  if (!parent.empty()) {
    // A failure shows at the open below when the directory is really missing.
    std::error_code ignored;
    std::filesystem::create_directories(parent, ignored);
  }
  int fd = ::open(inner.filepath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return base::Unexpected(base::os_error(errno));
  const std::span<const char> text(reinterpret_cast<const char*>(inner.text.data()), inner.text.size());
  int code = write_whole(fd, kDotHead);
  if (code == 0) code = write_whole(fd, text);
  if (code == 0) code = write_whole(fd, kDotTail);
  ::close(fd);
  if (code != 0) return base::Unexpected(base::os_error(code));
  return {};
}

}  // namespace

GraphLogger GraphLogger::new_disabled() { return GraphLogger(std::make_shared<State>()); }

GraphLogger GraphLogger::with_filepath(std::string filepath) {
  auto state = std::make_shared<State>();
  state->inner.filepath = std::move(filepath);
  state->inner.enabled = true;
  return GraphLogger(std::move(state));
}

GraphLogger& GraphLogger::operator=(const GraphLogger& other) {
  if (state_ != other.state_) {
    release();
    state_ = other.state_;
  }
  return *this;
}

GraphLogger& GraphLogger::operator=(GraphLogger&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

GraphLogger::~GraphLogger() { release(); }

GraphLogger::State::~State() {
  // The last handle is gone: no one else can hold the lock.
  (void)write_dot_file(inner);
}

void GraphLogger::release() noexcept {
  if (state_ == nullptr) return;
  std::lock_guard guard(state_->lock);
  (void)write_dot_file(state_->inner);
}

void GraphLogger::log(const Graph& graph, std::string_view label) {
  if (state_ == nullptr) return;
  std::lock_guard guard(state_->lock);
  GraphLoggerInner& inner = state_->inner;
  if (!inner.enabled) return;
  std::string cluster;
  graph.write_graphviz_cluster_into(cluster, fmt::format("graph{}", inner.graph_index), label);
  inner.text.insert(inner.text.end(), cluster.begin(), cluster.end());
  ++inner.graph_index;
}

base::Result<void> GraphLogger::flush() {
  if (state_ == nullptr) return {};
  std::lock_guard guard(state_->lock);
  return write_dot_file(state_->inner);
}

GraphLoggerInner GraphLogger::snapshot() const {
  if (state_ == nullptr) return {};
  std::lock_guard guard(state_->lock);
  return state_->inner;
}

void npu_debug(base::DebugFormatter& f, const GraphLogger& logger) {
  GraphLoggerInner inner = logger.snapshot();
  base::DebugStruct s(f, "GraphLogger");
  s.field("inner", inner);
  s.finish();
}

void Graph::write_graphviz_cluster_into(std::string& out, std::string_view name, std::string_view label) const {
  // The node prefix of the tensor and operator nodes (name + "_subgraph0")
  // waits for their writers.
  fmt::format_to(std::back_inserter(out), "subgraph cluster_{} {{\n  label = \"{}\";\n}}\n", name, label);
}

}  // namespace npu::ir
