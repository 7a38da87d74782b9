// The graph-dump logger handle every graph carries: a shared, lock-guarded
// state {filepath, text, graph_index, enabled}. Copies share the state.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "npu/base/debug.hpp"
#include "npu/base/fields.hpp"

namespace npu::ir {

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
  // Whether two handles share one state.
  bool shares_state_with(const GraphLogger& other) const { return state_ == other.state_; }
  // A copy of the state, read under the lock.
  GraphLoggerInner snapshot() const;

  NPU_DEBUG_HOOK(GraphLogger)

 private:
  struct State {
    std::mutex lock;
    GraphLoggerInner inner;
  };
  explicit GraphLogger(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace npu::ir
