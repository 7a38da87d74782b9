// The graph-dump logger handle every graph carries: a shared, lock-guarded
// state {filepath, text, graph_index, enabled}. Copies share the state.
//
// An enabled logger collects graphs, each drawn as one Graphviz cluster, and
// writes them as one dot file: "digraph DAG {", "rankdir=TB;", the clusters
// in logging order, "}". Every flush rewrites the whole file; a logger that
// logged nothing never touches the file system. Releasing a handle flushes
// it (errors dropped), and releasing the last handle of a state writes the
// file once more, so a logged graph always reaches its file.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "npu/base/debug.hpp"
#include "npu/base/error.hpp"
#include "npu/base/fields.hpp"

namespace npu::ir {

class Graph;

struct GraphLoggerInner {
  std::string filepath;
  std::vector<std::uint8_t> text;
  std::uint64_t graph_index = 0;
  bool enabled = false;
  NPU_FIELDS(GraphLoggerInner, filepath, text, graph_index, enabled)
};

class GraphLogger {
 public:
  // A disabled logger: empty path and text, graph_index 0.
  static GraphLogger new_disabled();
  // An enabled logger writing to `filepath`.
  static GraphLogger with_filepath(std::string filepath);

  GraphLogger(const GraphLogger& other) = default;
  GraphLogger(GraphLogger&& other) noexcept = default;
  GraphLogger& operator=(const GraphLogger& other);
  GraphLogger& operator=(GraphLogger&& other) noexcept;
  ~GraphLogger();

  // Appends `graph` as the cluster "graph<graph_index>" labelled `label`;
  // a disabled logger does nothing.
  void log(const Graph& graph, std::string_view label);
  // Writes the file: its parent directories are made (failures ignored), the
  // file is created or truncated (mode 0o666 before the umask) and written
  // whole. The OS error of the open or of the first failing write
  // (base::OsError); the state is kept, so a later flush retries.
  base::Result<void> flush();

  // Whether two handles share one state.
  bool shares_state_with(const GraphLogger& other) const { return state_ == other.state_; }
  // A copy of the state, read under the lock.
  GraphLoggerInner snapshot() const;

  NPU_DEBUG_HOOK(GraphLogger)

 private:
  struct State {
    std::mutex lock;
    GraphLoggerInner inner;
    ~State();
  };
  explicit GraphLogger(std::shared_ptr<State> state) : state_(std::move(state)) {}
  // The end of this handle: a flush with its error dropped.
  void release() noexcept;
  // Null only when moved from; such a handle acts as a disabled logger.
  std::shared_ptr<State> state_;
};

}  // namespace npu::ir
