// The transpose engine's buffer-shape views and text form.
#include "npu/tu_ops/transpose_engine.hpp"

#include <fmt/format.h>

#include "npu/base/display.hpp"
#include "npu/config/config.hpp"
#include "stage_views.hpp"

namespace npu::tu_ops {

// Fails when the input shape has no tail alignment; the text passed on tells this error from the
// output's.
base::Result<shape::BufferShape> TransposeEngine::input_shape_as_buffer_shape() const {
  return detail::stage_buffer_shape(input_shape, "input shape of the transpose engine");
}

base::Result<shape::BufferShape> TransposeEngine::output_shape_as_buffer_shape() const {
  return detail::stage_buffer_shape(output_shape, "output shape of the transpose engine");
}

// Reads the global configuration, so the same engine can print differently under another one.
void npu_display(std::string& out, const TransposeEngine& t) {
  const config::Config& c = config::global_config();
  // Elements of one flit of the fetch network.
  const std::uint64_t flit = t.element_type.length_from_bytes(c.fetch_network_width);
  const element::ElementKind kind = t.element_type.kind();
  // Four-bit elements double the configured width: a width of 8 prints as 16 for them and as 8 for
  // every other kind, wider types included.
  const bool four_bit = kind == element::ElementKind::RawInt4 || kind == element::ElementKind::Int4;
  const std::uint64_t io_width = four_bit ? std::uint64_t{c.te_io_width} * 2 : std::uint64_t{c.te_io_width};
  out += fmt::format("input  {} {}\n", base::display_string(t.input_shape), base::display_string(t.element_type));
  out += fmt::format("te_input_length per flit({}) = {} x {} EA\n", flit, t.te_valid_length_multiple, io_width);
  out += fmt::format("sliced {}\n", base::display_string(t.sliced_shape));
  // The numbered placeholders let the row counts appear on both sides of the arrow while being
  // passed once; the rows in and rows out swap places there.
  out += fmt::format(
      "fetch_in_rows({0}) x [fetch_out_rows({1})](fetch_in_cols({2})) => fetch_out_rows({1}) x "
      "[fetch_in_rows({0})](flit({3}))\n",
      t.fetch_in_rows, t.fetch_out_rows, t.fetch_in_cols, flit);
  out += fmt::format("output {}\n", base::display_string(t.output_shape));
}

}  // namespace npu::tu_ops
