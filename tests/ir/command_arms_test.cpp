// The chip-command arms: the operand records against the command and the
// graph's tensors, the command's own checks wrapped in its record, and the
// command spec around a command.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "npu/base/debug.hpp"
#include "npu/config/builtin.hpp"
#include "npu/config/config.hpp"
#include "npu/ir/testing/command_graph.hpp"
#include "npu/ir/verify.hpp"

namespace npu::ir {
namespace {

using axis::AxisIndex;
using chip_commands::Sarovind;
using command_samples::CommandGraph;
using element::ElementKind;
using shape::BufferType;
using tensor::TensorIndex;
using tensor::TensorLike;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace samples = chip_commands::samples;

// Returns only the outermost message of a failure. A wrapped cause does not show up here, so tests
// that look for one call verify directly and read long_text() or walk cause().
std::string verdict(const base::Result<void>& r) { return r ? "ok" : r.error().message(); }

// googletest builds a new fixture for each test, so tensors one test adds to g do not reach
// another. chip has to stay declared before g: members are built in declaration order, so the
// Sarovind configuration is in place while the sample graph is made.
class CommandArms : public ::testing::Test {
 protected:
  config::ScopedGlobalConfig chip{config::embedded_config(config::ChipId::Sarovind)};
  CommandGraph g = command_samples::command_graph();

  std::string run(const kinds::SarovindCommand& v) {
    return verdict(verify_sarovind_command(g.tensors, *v.inner, v.context, v.outputs));
  }
  // Adds a tensor to g on every call, so two calls with the same arguments give two tensors. The
  // shape is fixed at four rows; tests that need another volume build their own.
  TensorIndex rows_tensor(BufferType memory, ElementKind kind = ElementKind::RawInt8) {
    return g.add(command_samples::in_memory(TensorLike::with_multi_shape(samples::rows(4), samples::plain(kind)), memory));
  }
  // Passes with an empty context, as ConcatAndVoid checks, so a failure after an edit comes from
  // the operand record and not from the command.
  kinds::SarovindCommand idle() {
    return CommandGraph::command(Sarovind::Void{samples::void_command()}, {}, rows_tensor(BufferType::Sram));
  }
};

// One row of a test table. Edit is a parameter because the tests hand different operands to their
// edits. They use plain function pointers, so the lambdas cannot capture and get the tensors as
// arguments.
template <class Edit>
struct Case {
  std::string_view name;
  Edit edit;
  // Compared with StartsWith, so a row may stop before the part of a message that prints a long
  // record.
  std::string expected;
};

TEST_F(CommandArms, SharedChecks) {
  const TensorIndex dram = rows_tensor(BufferType::Dram);
  const TensorIndex sram = rows_tensor(BufferType::Sram);
  const TensorIndex trf = rows_tensor(BufferType::Trf);
  using Edit = void (*)(tu_ops::CommandContext&, TensorIndex, TensorIndex, TensorIndex);
  const Case<Edit> cases[] = {
      {"a DRAM tensor shared as SRAM",
       [](auto& c, TensorIndex d, TensorIndex, TensorIndex) { c.shared_input = tu_ops::SharedInput{d, {0}, BufferType::Sram}; },
       "ok"},
      {"an SRAM tensor shared as DRAM",
       [](auto& c, TensorIndex, TensorIndex s, TensorIndex) { c.shared_input = tu_ops::SharedInput{s, {0}, BufferType::Dram}; },
       "ok"},
      {"an SRAM tensor shared as VRF",
       [](auto& c, TensorIndex, TensorIndex s, TensorIndex) { c.shared_input = tu_ops::SharedInput{s, {0}, BufferType::Vrf}; },
       "shared output buffer type should be same as the tensor buffer type"},
      {"a shared tensor the graph lacks",
       [](auto& c, TensorIndex, TensorIndex, TensorIndex) {
         c.shared_input = tu_ops::SharedInput{TensorIndex{999}, {0}, BufferType::Sram};
       },
       "no tensor exists for 999"},
      {"the register file alone", [](auto& c, TensorIndex, TensorIndex, TensorIndex t) { c.trf = t; }, "ok"},
      {"the register file and its scratchpad, even the same tensor",
       [](auto& c, TensorIndex, TensorIndex, TensorIndex t) {
         // Setting both fields is refused even when they name the same tensor. The expected text
         // stops inside the index, whose value depends on how many tensors g already holds.
         c.trf = t;
         c.trf_scratchpad = t;
       },
       "trf_scratchpad and trf can not be existed at the same time. CommandContext { sram_inputs: [], trf: "
       "Some(TensorIndex("},
  };
  for (const auto& c : cases) {
    // A new command per row, since the edits change the context in place and would otherwise pile
    // up.
    kinds::SarovindCommand v = idle();
    c.edit(v.context, dram, sram, trf);
    EXPECT_THAT(run(v), StartsWith(c.expected)) << c.name;
  }
}

TEST_F(CommandArms, TuExec) {
  // Two rows against the four the sample pass fetches: 64 x 2 x 32 = 4096 elements instead of
  // 8192. It is refused as an input but accepted as an extra vacc output.
  const TensorIndex half = g.add(TensorLike::with_multi_shape(samples::rows(2), samples::plain(ElementKind::RawInt8)));
  const TensorIndex f16 = rows_tensor(BufferType::Sram, ElementKind::Float16);
  const TensorIndex i32 = rows_tensor(BufferType::Sram, ElementKind::RawInt32);
  // Three times the fetched volume, as read and as written.
  const TensorIndex triple = g.add(TensorLike::with_multi_shape(samples::rows(12), samples::plain(ElementKind::RawInt8)));
  const TensorIndex triple_out =
      g.add(TensorLike::with_multi_shape(samples::rows(12), samples::plain(ElementKind::RawInt32)));
  struct Tensors {
    TensorIndex fetched, half, f16, i32, triple, triple_out;
  };
  const Tensors t{g.fetched, half, f16, i32, triple, triple_out};
  using Edit = void (*)(kinds::SarovindCommand&, const Tensors&);
  const auto exec = [](kinds::SarovindCommand& v) -> chip_commands::CommandTuExec& {
    return v.inner->get<Sarovind::TuExec>().inner;
  };
  (void)exec;
  const Case<Edit> cases[] = {
      {"every stage", [](auto&, const Tensors&) {}, "ok"},
      {"two inputs to a sequencer that does not interleave",
       [](auto& v, const Tensors& t) { v.context.sram_inputs = {t.fetched, t.fetched}; },
       "only one sram input should be given to a non-interleaving FetchSequencer"},
      {"no input", [](auto& v, const Tensors&) { v.context.sram_inputs.clear(); },
       "only one sram input should be given to a non-interleaving FetchSequencer"},
      {"an input of half the fetched volume", [](auto& v, const Tensors& t) { v.context.sram_inputs = {t.half}; },
       "sram input shape volume of TuExec should either match that of FetchSequencer input shape or broadcasted shape"},
      {"num_exec 3 over three times the fetched volume",
       [](auto& v, const Tensors& t) {
         // Three executions of a 4-row fetch cover 12 rows, so both tensors grow with num_exec to
         // 64 x 12 x 32 = 24576 elements. The next row changes num_exec alone and is refused for
         // its output: 3 x 4 x 32 per partition against 4 x 32. The template keyword is needed
         // because v is an auto parameter, which makes get a dependent name.
         v.inner->template get<Sarovind::TuExec>().inner.num_exec = 3;
         v.context.sram_inputs = {t.triple};
         v.outputs.main_output = t.triple_out;
       },
       "ok"},
      {"num_exec 3 writing one execution's volume",
       [](auto& v, const Tensors&) { v.inner->template get<Sarovind::TuExec>().inner.num_exec = 3; },
       "TuExec output shapes([ Partitioning: [p_1=64] | InSlice: [exec_1=3, a_1=4, w/w_1=32] ] (32)) should match "
       "output tensor shapes ([ Partitioning: [p_1=64] | InSlice: [a_1=4, w/w_1=32] ] (32))"},
      {"a 32-bit integer scalar", [](auto& v, const Tensors& t) { v.context.ve_rhs_scalar_reg_srams = {t.i32}; }, "ok"},
      {"a half-float scalar", [](auto& v, const Tensors& t) { v.context.ve_rhs_scalar_reg_srams = {t.f16}; },
       "Only i32 and f32 is allowed"},
      {"more outputs named than written: compared as far as both go",
       [](auto& v, const Tensors& t) { v.outputs.vacc_outputs = {t.half}; }, "ok"},
      {"a stage chain that fails, wrapped in the command",
       [](auto& v, const Tensors&) { v.inner->template get<Sarovind::TuExec>().inner.context = tu_ops::ExecutionContext::Main{true}; },
       "CommandTuExec {\n    fetch_unit: FetchUnit {\n"},
  };
  for (const auto& c : cases) {
    kinds::SarovindCommand v = command_samples::tu_exec_operator(g);
    c.edit(v, t);
    EXPECT_THAT(run(v), StartsWith(c.expected)) << c.name;
  }
  // Builds the last row's failure again, because run() keeps only the outer message. That message
  // is the multi-line debug text of the CommandTuExec; the reason sits in its cause, which
  // long_text() adds.
  kinds::SarovindCommand dual = command_samples::tu_exec_operator(g);
  dual.inner->get<Sarovind::TuExec>().inner.context = tu_ops::ExecutionContext::Main{true};
  const auto wrapped = verify_sarovind_command(g.tensors, *dual.inner, dual.context, dual.outputs);
  ASSERT_FALSE(wrapped);
  EXPECT_EQ(wrapped.error().message(), base::debug_string_alt(dual.inner->get<Sarovind::TuExec>().inner));
  EXPECT_THAT(wrapped.error().long_text(), HasSubstr("Caused by:\n    Dual channel usage should be consistent"));
}

TEST_F(CommandArms, LoadsAndTable) {
  const TensorIndex trf = rows_tensor(BufferType::Trf);
  chip_commands::CommandStoTrf main_load = samples::sto_trf();
  // The false means not dual, so this load is refused for running in the main context and not for
  // its channels.
  main_load.load_tensor_register_file.execution_context = tu_ops::ExecutionContext::Main{false};
  chip_commands::CommandStoVrf deep = samples::sto_vrf();
  // 1 << 20 is 1048576, and 1048576 x 32 + 128 = 33554560, the size the failure reports as
  // required.
  deep.vrf_address.inner = 1 << 20;
  chip_commands::CommandStoTab table = samples::sto_tab();
  table.commit_unit.commit_in_size = 7;
  // record is the outer message and is compared whole; cause is a fragment of the inner one,
  // searched for in the long text. Holding the command as a Sarovind lets three command types
  // share one table.
  struct LoadCase {
    std::string_view name;
    Sarovind command;
    std::string record;
    std::string cause;
  };
  const LoadCase cases[] = {
      {"a load in the main context", Sarovind::StoTrf{main_load}, base::debug_string_alt(main_load),
       "StoTrf (short instruction) should run on sub context"},
      {"a fetch past the register file", Sarovind::StoVrf{deep}, base::debug_string_alt(deep),
       "insufficient register file: required 33554560"},
      {"a table committed in pieces of 7 bytes", Sarovind::StoTab{table}, base::debug_string_alt(table), "is not aligned with commit size(7)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run(CommandGraph::command(c.command, g.reading({g.fetched}), trf)), c.record) << c.name;
    // Verified again to get at the error object, this time with no outputs. The command's own
    // check still fails, so the result does not depend on an output tensor being named.
    const auto r = verify_sarovind_command(g.tensors, c.command, g.reading({g.fetched}), {});
    ASSERT_FALSE(r) << c.name;
    EXPECT_THAT(r.error().long_text(), HasSubstr(c.cause)) << c.name;
  }
  // The unedited samples pass with the same input and output, so each failure above comes from the
  // one field changed in its sample.
  for (const Sarovind& valid : {Sarovind(Sarovind::StoTrf{samples::sto_trf()}), Sarovind(Sarovind::StoVrf{samples::sto_vrf()}),
                                Sarovind(Sarovind::StoTab{samples::sto_tab()})}) {
    EXPECT_EQ(run(CommandGraph::command(valid, g.reading({g.fetched}), trf)), "ok");
  }
}

TEST_F(CommandArms, ParallelCopy) {
  const TensorIndex out = g.add(TensorLike::with_buffer_shape(samples::slices_buffer(), samples::plain(ElementKind::RawInt8)));
  shape::BufferShape taller = samples::slices_buffer();
  // The front in-slice axis is H, 10 in the sample. At 20 a slice holds 20 x 8 = 160 elements
  // instead of 80, which is the mismatch the two slice volume rows report.
  taller.in_slice_shape.inner.front().size = 20;
  const TensorIndex tall = g.add(TensorLike::with_buffer_shape(taller, samples::plain(ElementKind::RawInt8)));
  const TensorIndex dram_copy = g.add(command_samples::in_memory(
      TensorLike::with_buffer_shape(samples::slices_buffer(), samples::plain(ElementKind::RawInt8)), BufferType::Dram));
  struct Tensors {
    TensorIndex copied, out, tall, dram;
  };
  const Tensors t{g.copied, out, tall, dram_copy};
  using Entries = std::vector<std::optional<chip_commands::CommandParallelCopy>>;
  using Edit = void (*)(Entries&, tu_ops::CommandContext&, tu_ops::CommandOutputs&, const Tensors&);
  // The list has one optional entry per cluster, and this configuration runs one cluster per
  // execution, so a second entry is refused even when it equals the first. An entry may be empty,
  // but a copy needs at least one that is present; ParallelMemSet below accepts none.
  const Case<Edit> cases[] = {
      {"one copy per cluster", [](auto&, auto&, auto&, const Tensors&) {}, "ok"},
      {"a copy for a second cluster", [](auto& e, auto&, auto&, const Tensors&) { e.push_back(e.front()); },
       "Each inner command corresponds to a cluster"},
      {"no input", [](auto&, auto& c, auto&, const Tensors&) { c.sram_inputs.clear(); },
       "parallel copy should have single sram input and single sram output"},
      {"no output", [](auto&, auto&, auto& o, const Tensors&) { o.main_output.reset(); },
       "parallel copy should have single sram input and single sram output"},
      {"no copy present", [](auto& e, auto&, auto&, const Tensors&) { e.front().reset(); },
       "parallel copy should have at least one inner command"},
      {"an input of another slice volume", [](auto&, auto& c, auto&, const Tensors& t) { c.sram_inputs = {t.tall}; },
       "input_shape ([] | [] | [P=64] | [H=10] | [C=8](8)) of parallel copy command and input tensor (BufferShape { inner: "
       "[] | [] | [P=64] | [H=20] | [C=8](8) }) should have same slice volume"},
      {"an output of another slice volume", [](auto&, auto&, auto& o, const Tensors& t) { o.main_output = t.tall; },
       "output_shape ([] | [] | [P=64] | [H=10] | [C=8](8)) of parallel copy command and output tensor (BufferShape { inner: "
       "[] | [] | [P=64] | [H=20] | [C=8](8) }) should have same slice volume"},
      {"a DRAM source shared: copied without an offset",
       [](auto&, auto& c, auto&, const Tensors& t) {
         c.sram_inputs = {t.dram};
         c.shared_input = tu_ops::SharedInput{t.dram, {1}, BufferType::Dram};
       },
       "ok"},
      {"a shared source whose offset overflows in bits",
       [](auto&, auto& c, auto&, const Tensors& t) {
         // 1 << 61 fits in an int64, but times 8 it is 2^64, beyond the maximum of 2^63 - 1. The
         // shift starts from an int64 because shifting a 32-bit int that far is undefined.
         c.shared_input = tu_ops::SharedInput{t.copied, {std::int64_t{1} << 61}, BufferType::Sram};
       },
       "shared input offset 2305843009213693952 overflows when scaled to bits"},
      {"a copy past its axis, wrapped in the copy",
       [](auto& e, auto&, auto&, const Tensors&) { e.front()->range_from_input.in_slice_range.size = 20; },
       "CommandParallelCopy {\n    input_shape: "},
  };
  for (const auto& c : cases) {
    // Entries, context and outputs are rebuilt for each row, as the edits change them in place.
    // They stay separate objects so that an edit can alter the entry list before it goes into the
    // variant.
    Entries entries = samples::per_cluster(samples::parallel_copy());
    tu_ops::CommandContext context = g.reading({t.copied});
    tu_ops::CommandOutputs outputs;
    outputs.main_output = t.out;
    c.edit(entries, context, outputs, t);
    EXPECT_THAT(verdict(verify_sarovind_command(g.tensors, Sarovind::ParallelCopy{entries}, context, outputs)),
                StartsWith(c.expected))
        << c.name;
  }
}

TEST_F(CommandArms, ParallelMemSet) {
  const TensorIndex dram = rows_tensor(BufferType::Dram);
  using Entries = std::vector<std::optional<chip_commands::CommandParallelMemSet>>;
  using Edit = void (*)(Entries&, tu_ops::CommandContext&, TensorIndex);
  // A fill writes to its shared buffer, so the operand rules differ from those of a copy: an SRAM
  // input is refused and a shared SRAM buffer is required.
  const Case<Edit> cases[] = {
      {"one fill per cluster", [](auto&, auto&, TensorIndex) {}, "ok"},
      {"every entry absent", [](auto& e, auto&, TensorIndex) { e.front().reset(); }, "ok"},
      {"an SRAM input", [](auto&, auto& c, TensorIndex d) { c.sram_inputs = {d}; }, "memset does not get a sram input"},
      {"no shared buffer", [](auto&, auto& c, TensorIndex) { c.shared_input.reset(); }, "memset gets a shared output"},
      {"a shared buffer in DRAM",
       [](auto&, auto& c, TensorIndex d) { c.shared_input = tu_ops::SharedInput{d, {0}, BufferType::Dram}; },
       "memset gets a shared output"},
      {"a fill for a second cluster", [](auto& e, auto&, TensorIndex) { e.push_back(std::nullopt); },
       "inner.len() (2) != global_config().num_clusters_per_execution() (1)"},
      {"the entries are checked before their count",
       [](auto& e, auto&, TensorIndex) {
         // Makes the entry invalid and the list too long at once. The entry's record is expected
         // and not the count message, which pins the order of the two checks.
         e.front()->partitioning_axis = AxisIndex{1};
         e.push_back(std::nullopt);
       },
       "CommandParallelMemSet {\n    shape: "},
  };
  for (const auto& c : cases) {
    Entries entries = samples::per_cluster(samples::parallel_mem_set());
    tu_ops::CommandContext context;
    context.shared_input = tu_ops::SharedInput{g.filled, {0}, BufferType::Sram};
    c.edit(entries, context, dram);
    EXPECT_THAT(verdict(verify_sarovind_command(g.tensors, Sarovind::ParallelMemSet{entries}, context, {})),
                StartsWith(c.expected))
        << c.name;
  }
}

TEST_F(CommandArms, ConcatAndVoid) {
  shape::BufferShape joined = samples::ok(samples::operation_chain().fetch_unit.common_fetch_output_shape());
  // Doubling the front in-slice axis gives the volume of two fetched tensors, so two inputs match
  // and a single one covers only half.
  joined.in_slice_shape.inner.front().size *= 2;
  const TensorIndex both = g.add(TensorLike::with_buffer_shape(joined, samples::plain(ElementKind::RawInt8)));
  const Sarovind concat = Sarovind::Concat{samples::concat()};
  const auto with = [&](std::vector<TensorIndex> inputs, std::optional<TensorIndex> output) {
    tu_ops::CommandOutputs outputs;
    outputs.main_output = output;
    return verdict(verify_sarovind_command(g.tensors, concat, g.reading(std::move(inputs)), outputs));
  };
  EXPECT_EQ(with({g.fetched, g.fetched}, both), "ok");
  EXPECT_EQ(with({g.fetched}, both), "concatenation of inputs should have same volume as output tensor");
  EXPECT_EQ(with({g.fetched, g.fetched}, std::nullopt), "concatenation should have a main output");
  // 999 and 998 differ so that the message shows which lookup failed, the input's or the output's.
  EXPECT_EQ(with({g.fetched, TensorIndex{999}}, both), "no tensor exists for 999");
  EXPECT_EQ(with({g.fetched, g.fetched}, TensorIndex{998}), "no tensor exists for 998");
  EXPECT_EQ(run(idle()), "ok");
}

TEST_F(CommandArms, Spec) {
  const TensorIndex trf = rows_tensor(BufferType::Trf);
  const kinds::SarovindCommand load = CommandGraph::command(Sarovind::StoTrf{samples::sto_trf()}, g.reading({g.fetched}), trf);
  // Takes the command by value and moves it into the operator, so load can be passed several
  // times. The mode is optional because only commands that write the tensor register file have to
  // give one.
  const auto spec = [&](std::optional<isa::TrfMode> mode, kinds::SarovindCommand inner) {
    return verdict(verify_sarovind_command_spec(g.tensors, "spec", mode, OperatorOption(std::move(inner))));
  };
  EXPECT_EQ(verdict(verify_sarovind_command_spec(g.tensors, "spec", std::nullopt, OperatorOption(kinds::Noop{TensorIndex{0}, TensorIndex{1}}))),
            "SarovindCommandSpec should have SarovindCommand as inner");
  EXPECT_EQ(spec(isa::TrfMode::Full, load), "ok");
  EXPECT_EQ(spec(std::nullopt, load), "trf_mode should be given for a command writing the tensor register file");
  EXPECT_EQ(spec(std::nullopt, command_samples::tu_exec_operator(g)), "ok");
  EXPECT_EQ(spec(std::nullopt, CommandGraph::command(Sarovind::Concat{samples::concat()}, g.reading({g.fetched, g.fetched}),
                                                       [&] {
                                                         shape::BufferShape s = samples::ok(samples::operation_chain().fetch_unit.common_fetch_output_shape());
                                                         s.in_slice_shape.inner.front().size *= 2;
                                                         return g.add(TensorLike::with_buffer_shape(s, samples::plain(ElementKind::RawInt8)));
                                                       }())),
            "ok");
  // A tensor-unit pass committing to the tensor register file names its half.
  kinds::SarovindCommand to_trf = command_samples::tu_exec_operator(g);
  // A reference into to_trf, so setting commit_to below changes the command that is then checked.
  // The need for a mode follows from what a command writes, not from its type: the unedited pass
  // above went through without one.
  chip_commands::CommandTuExec& exec = to_trf.inner->get<Sarovind::TuExec>().inner;
  tu_ops::WriteToTensorRegisterFile write;
  write.write_to_register_file = samples::rows_write(tu_ops::RegisterFileType::TensorRegisterFile);
  exec.commit_to = chip_commands::CommitTo::Trf{write};
  EXPECT_EQ(spec(std::nullopt, to_trf), "trf_mode should be given for a command writing the tensor register file");
  // The inner command's failure comes with its operator's context.
  kinds::SarovindCommand failing = load;
  // The edit goes through inner of the copy, yet load is expected to verify again below. Copying a
  // SarovindCommand must therefore copy the command behind inner and not share it.
  failing.inner->get<Sarovind::StoTrf>().inner.load_tensor_register_file.execution_context = tu_ops::ExecutionContext::Main{false};
  EXPECT_THAT(spec(isa::TrfMode::Full, failing), StartsWith("verification of operator failed:\nSarovind::StoTrf\n"));
  // Half the file holds less than the load writes, the whole file more.
  config::Config small = config::embedded_config(config::ChipId::Sarovind);
  // The load needs 128. With 200 the whole file holds it, while a half has 100 and does not.
  small.register_file_size = 200;
  // Declared this late so that the checks above run with the unmodified size. As a local it is
  // destroyed before the fixture's chip, which keeps the two scopes nested.
  config::ScopedGlobalConfig scope(small);
  EXPECT_EQ(spec(isa::TrfMode::Full, load), "ok");
  EXPECT_EQ(spec(isa::TrfMode::FirstHalf, load), "insufficient register file: required 128");
}

// A DFG mixing every kind and both specs validates; a failing command's
// report reaches the caller wrapped three times.
TEST_F(CommandArms, GraphValidation) {
  CommandGraph mix = command_samples::command_graph();
  command_samples::append_command_mix(mix, 20);
  const auto graph = command_samples::to_graph(mix);
  ASSERT_TRUE(graph) << graph.error().long_text();

  CommandGraph bad = command_samples::command_graph();
  chip_commands::CommandStoVrf deep = samples::sto_vrf();
  deep.vrf_address.inner = 1 << 20;
  const TensorIndex out = bad.add(TensorLike::with_multi_shape(samples::rows(4), samples::plain(ElementKind::RawInt8)));
  bad.push(CommandGraph::command(Sarovind::StoVrf{deep}, bad.reading({bad.fetched}), out));
  const auto refused = command_samples::to_graph(bad);
  ASSERT_FALSE(refused);
  const base::Error& e = refused.error();
  EXPECT_EQ(e.message(), "operator 'command' at index 0 failed to pass the validity check");
  std::vector<std::string> causes;
  // Walks from the outermost cause inwards until cause() gives null: operator, then command
  // record, then reason. The graph's own message belongs to e and is not in the list.
  for (const base::Error* c = e.cause(); c != nullptr; c = c->cause()) causes.push_back(c->message());
  ASSERT_EQ(causes.size(), 3u);
  // Both tensors hold 64 x 4 x 32 one-byte elements, hence 8192 B. The only output is labelled 3,
  // so the label is not a position in the list.
  EXPECT_EQ(causes[0],
            "verification of operator failed:\n"
            "Sarovind::StoVrf\n"
            "name: command\n"
            "\n"
            "input tensors: 1\n"
            "  input tensor 0: [] | [] | [p=64] | [a=4] | [b=32](32), 8192 B, raw_i8\n"
            "  source: unknown\n"
            "  total bytes: 8192\n"
            "output tensors: 1\n"
            "  output tensor 3: [ Partitioning: [p_1=64] | InSlice: [a_1=4, w_1=32] ] (32), 8192 B, raw_i8\n"
            "  source: unknown\n"
            "  total bytes: 8192");
  EXPECT_EQ(causes[1], base::debug_string_alt(deep));
  EXPECT_EQ(causes[2], "insufficient register file: required 33554560");
}

}  // namespace
}  // namespace npu::ir
