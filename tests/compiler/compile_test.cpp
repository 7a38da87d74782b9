#include "npu/compiler/compile.hpp"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "helpers.hpp"

#include "ir_samples.hpp"
#include "npu/base/log.hpp"
#include "npu/bridge/error.hpp"
#include "npu/compiler/build_identity.hpp"
#include "npu/compiler/files.hpp"
#include "npu/testing/panic.hpp"
#include "standin.hpp"

namespace npu::compiler {
namespace {

using testing::content_of;
using testing::os_code;
using testing::TestDir;

using bridge::testing::StandIn;

// Copies the serialized bytes out of the local buffer, which dies with this function. `format` is
// taken as given and not checked against the IR, so a test can label EDF bytes as a DFG.
bridge::ModelRecord model_of(const serial::NorvaneIr& ir, bridge::ModelFormat format) {
  auto bytes = ir.to_bytes();
  EXPECT_TRUE(bytes.has_value());
  const auto view = bytes->as_bytes();
  return bridge::model_from_bytes({view.begin(), view.end()}, format);
}

// With 16 data bytes the weight tensor T2 is not empty, so its size can be looked for in the
// output.
bridge::ModelRecord dfg_model() { return model_of(testing::sample_ir("dfg", 16), bridge::ModelFormat::Dfg); }

bridge::CompileArgs args_for(bridge::IrKind kind) {
  bridge::CompileArgs args = bridge::CompileArgs::create();
  args.set_target_ir(kind);
  return args;
}

// Goes by the presence of the payload alone, whatever the message says.
bool has_mark(const base::Error& error) { return error.payload<FailureMark>() != nullptr; }

// Follows one DFG through the bridge and looks into the LIR that comes back, then into the log of
// runs.
TEST(CompileViaBridge, ADfgAskedForAnLirGivesTheStandInsLir) {
  StandIn standin;
  auto output = compile_via_bridge(args_for(bridge::IrKind::Lir), std::vector{dfg_model()});
  ASSERT_TRUE(output.has_value()) << output.error().long_text();
  const auto* lir = output->get_if<OutputIr::Lir>();
  ASSERT_NE(lir, nullptr);
  // An ASSERT, because the next lines index the first execution.
  ASSERT_EQ(lir->value.executions.size(), 1u);
  EXPECT_EQ(lir->value.executions[0].instructions.size(), 1u);
  EXPECT_EQ(lir->value.executions[0].debug_info.node_indices, std::vector<std::uint64_t>{0});
  // T2 has the 16 bytes that dfg_model gave it, and it is the one tensor listed as DRAM weights.
  EXPECT_EQ(lir->value.tensors.get(tensor::TensorIndex{2}).buffer.size(), 16u);
  EXPECT_EQ(lir->value.dram_weight_tensors, std::vector<tensor::TensorIndex>{tensor::TensorIndex{2}});
  // The version query, then the compile.
  const auto runs = standin.runs();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].request, "00000000000000020a00");
}

TEST(CompileViaBridge, TheKindReturnedIsNotCheckedAgainstTheKindAsked) {
  StandIn standin;
  // An LIR asked for "lir" comes back as it is; asked for "edf", as an EDF.
  auto lir = compile_via_bridge(args_for(bridge::IrKind::Edf),
                                std::vector{model_of(testing::sample_ir("lir"), bridge::ModelFormat::Lir)});
  ASSERT_TRUE(lir.has_value()) << lir.error().long_text();
  const auto* edf = lir->get_if<OutputIr::Edf>();
  ASSERT_NE(edf, nullptr);
  // Copy per input, Npu, Cpu, Copy per output.
  EXPECT_EQ(edf->value.task_num(), 4u);
  // The sample LIR has one input (T0) and one output (T1), so the four tasks are Copy, Npu, Cpu,
  // Copy. The two copies count in task_num but in neither of these two numbers.
  EXPECT_EQ(edf->value.npu_task_num(), 1u);
  EXPECT_EQ(edf->value.cpu_task_num(), 1u);
}

// The target kind is looked at before the bridge is started, so an unsupported one costs no
// process, not even the version query.
TEST(CompileViaBridge, AKindOtherThanLirOrEdfAbortsBeforeAnyProcess) {
  StandIn standin;
  for (bridge::IrKind kind : {bridge::IrKind::Dfg, bridge::IrKind::Cdfg, bridge::IrKind::Gir}) {
    // panic_message turns the abort into text, which lets the loop go on to the next kind.
    const std::string message =
        npu::testing::panic_message([&] { (void)compile_via_bridge(args_for(kind), std::vector{dfg_model()}); });
    EXPECT_EQ(message, std::string("not yet implemented: Not supported target ir: ") +
                           std::string(bridge::ir_kind_name(kind)));
  }
  // Checked once after the loop: an empty log covers the three kinds together.
  EXPECT_TRUE(standin.runs().empty());
}

// Output that cannot be parsed reaches the caller as a version mismatch. The parse error itself is
// not in that message and goes to the log, so both places are checked.
TEST(CompileViaBridge, UnreadableOutputIsAnIncompatibleCompilerAndLogsTheReadError) {
  StandIn standin("compile=unreadable");
  // Has to exist before the call, or the event would be missed.
  base::log::CapturingSink sink;
  auto output = compile_via_bridge(args_for(bridge::IrKind::Edf), std::vector{dfg_model()});
  ASSERT_FALSE(output.has_value());
  const auto* error = output.error().payload<bridge::BridgeError>();
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->kind, bridge::BridgeErrorKind::IncompatibleCompiler);
  const BuildIdentity& id = build_identity();
  EXPECT_EQ(output.error().message(), fmt::format("Incompatible Compiler: {}#{} required, but "
                                                  "1970-01-01T00:00:00Z#5tand1n00 found.",
                                                  id.ir_version, id.ir_git_short_hash));
  const auto events = sink.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, base::log::Level::Error);
  EXPECT_EQ(events[0].target, "norvane_compiler::api");
  EXPECT_TRUE(events[0].message.starts_with("failed to deserialize NorvaneIR: ")) << events[0].message;
}

TEST(CompileViaBridge, AMissingBridgeFailsAtTheVersionQuery) {
  const char* old = std::getenv("PATH");
  // Copied before PATH is changed, since setenv may invalidate the pointer that getenv returned.
  const std::string saved = old != nullptr ? old : "";
  ::setenv("PATH", "/nonexistent", 1);
  auto output = compile_via_bridge(args_for(bridge::IrKind::Edf), std::vector{dfg_model()});
  ::setenv("PATH", saved.c_str(), 1);
  // PATH is already restored here. A failing ASSERT returns from the test at once and would
  // otherwise leave later tests with the changed PATH.
  ASSERT_FALSE(output.has_value());
  EXPECT_EQ(output.error().message(), "norvane-compiler not found");
}

// The limit of one model is enforced after the bridge has answered, so the abort does not prevent
// the compile from running.
TEST(CompileViaBridge, TwoModelsAbortAfterTheBridgeHasRun) {
  StandIn standin;
  const std::string message = npu::testing::panic_message(
      [&] { (void)compile_via_bridge(args_for(bridge::IrKind::Lir), std::vector{dfg_model(), dfg_model()}); });
  // Compares the beginning of the text, because an abort of this form may go on with the two
  // compared values.
  EXPECT_TRUE(message.starts_with("assertion `left == right` failed: lir doesn't support multiple models in a "
                                  "single request"))
      << message;
  // The version query and the compile are both in the log, which places the abort after them.
  EXPECT_EQ(standin.runs().size(), 2u);
}

// Three kinds pass through as they are, and three others are refused with a message that names the
// kind. The way back is checked for an EDF, which has to come out as the same variant.
TEST(CompiledIrFromOutput, KeepsDfgLirAndEdfAndFailsForTheOthers) {
  EXPECT_TRUE(compiled_ir_from_output(testing::sample_ir("dfg"))->is<OutputIr::Dfg>());
  EXPECT_TRUE(compiled_ir_from_output(testing::sample_ir("lir"))->is<OutputIr::Lir>());
  EXPECT_TRUE(compiled_ir_from_output(testing::sample_ir("edf"))->is<OutputIr::Edf>());
  for (std::string_view kind : {"ldfg", "cdfg", "rlir"}) {
    auto output = compiled_ir_from_output(testing::sample_ir(kind));
    ASSERT_FALSE(output.has_value()) << kind;
    // The string that picks the sample is also the name expected in the message, so the two
    // spellings must stay equal.
    EXPECT_EQ(output.error().message(), fmt::format("{} must be handled before here", kind));
  }
  EXPECT_TRUE(into_norvane_ir(*compiled_ir_from_output(testing::sample_ir("edf"))).is<serial::NorvaneIr::Edf>());
}

// A failure of the bridge gets the mark and the "fail to compile: " prefix at this level; callers
// can recognize it by the mark without reading the text.
TEST(CompileModel, ABridgeFailureBecomesTheUsersMessage) {
  StandIn standin("compile=code:4");
  auto output = compile_model(args_for(bridge::IrKind::Edf), dfg_model());
  ASSERT_FALSE(output.has_value());
  EXPECT_TRUE(has_mark(output.error()));
  EXPECT_TRUE(output.error().message().starts_with("fail to compile: ")) << output.error().message();
}

// The LIR made by the first step is written to the dump path and is also the model of the second
// step. The test reads the file back and looks for the same bytes in the last request.
TEST(CompileThroughLir, DumpsTheLirBytesItCompilesInTheSecondStep) {
  StandIn standin;
  TestDir dir;
  bridge::CompileArgs args = args_for(bridge::IrKind::Edf);
  const std::string dump = dir.path + "/t.lir";
  auto output = compile_through_lir(args, dfg_model(), dump);
  ASSERT_TRUE(output.has_value()) << output.error().long_text();
  EXPECT_TRUE(output->is<OutputIr::Edf>());
  // The first step wants an LIR, yet the caller's args must end with the target they came with.
  EXPECT_EQ(args.options.target_ir(), "edf");
  const std::string lir = content_of(dump);
  auto read = serial::NorvaneIr::from_bytes({reinterpret_cast<const std::uint8_t*>(lir.data()), lir.size()});
  ASSERT_TRUE(read.has_value());
  EXPECT_TRUE(read->is<serial::NorvaneIr::Lir>());
  const auto runs = standin.runs();
  ASSERT_EQ(runs.size(), 4u);
  // Each step makes two runs, so index 3 is the compile of the second step. Requests are logged as
  // hex text, hence the conversion of the dumped bytes before the search.
  EXPECT_NE(runs[3].request.find(bridge::testing::hex(lir)), std::string::npos);
}

TEST(CompileThroughLir, FailuresOfEachStep) {
  TestDir dir;
  const std::string dump = dir.path + "/t.lir";
  {
    StandIn standin("compile=code:4");
    bridge::CompileArgs args = args_for(bridge::IrKind::Edf);
    auto output = compile_through_lir(args, dfg_model(), dump);
    ASSERT_FALSE(output.has_value());
    EXPECT_TRUE(has_mark(output.error()));
    // A failed first step must not leave a dump behind.
    EXPECT_EQ(::access(dump.c_str(), F_OK), -1);
  }
  {
    // An EDF model asked for "lir" is echoed: the first step gives no LIR.
    StandIn standin;
    bridge::CompileArgs args = args_for(bridge::IrKind::Edf);
    // The bytes are an EDF although the record is labelled Dfg.
    auto output = compile_through_lir(args, model_of(testing::sample_ir("edf"), bridge::ModelFormat::Dfg), dump);
    ASSERT_FALSE(output.has_value());
    EXPECT_EQ(output.error().message(), "unexpected IR");
    EXPECT_TRUE(has_mark(output.error()));
  }
  {
    StandIn standin;
    bridge::CompileArgs args = args_for(bridge::IrKind::Edf);
    auto output = compile_through_lir(args, dfg_model(), dir.path + "/missing/t.lir");
    ASSERT_FALSE(output.has_value());
    EXPECT_EQ(output.error().message(),
              "fail to dump out a lir into " + dir.path + "/missing/t.lir: No such file or directory (os error 2)");
    // Both runs belong to the first step. The dump is written before the second step starts, so
    // failing to write it ends the road there.
    EXPECT_EQ(standin.runs().size(), 2u);
  }
}

// The requests the stand-in read in each of `runs`, in order.
std::vector<std::string> requests_of(const std::vector<bridge::testing::LoggedRun>& runs) {
  std::vector<std::string> out;
  for (const auto& run : runs) out.push_back(run.request);
  return out;
}

// Compiles the same IR twice, once from a finished record and once through a writer callback, and
// requires equal requests and equal dumps. This holds the two roads together: a change to how one
// builds its request has to be made in the other.
TEST(CompileWrittenThroughLir, SendsWhatTheSameBytesHandedInSend) {
  TestDir dir;
  const serial::NorvaneIr ir = testing::sample_ir("dfg", 16);
  std::vector<std::string> handed;
  {
    StandIn standin;
    bridge::CompileArgs args = args_for(bridge::IrKind::Edf);
    auto output = compile_through_lir(args, model_of(ir, bridge::ModelFormat::Dfg), dir.path + "/handed.lir");
    ASSERT_TRUE(output.has_value()) << output.error().long_text();
    handed = requests_of(standin.runs());
  }
  StandIn standin;
  bridge::CompileArgs args = args_for(bridge::IrKind::Edf);
  int writes = 0;
  // Counts its calls, so the test can also see that the IR is serialized once and not again for
  // the second step.
  auto write = [&](const serial::NorvaneIr::Allocate& allocate) {
    ++writes;
    return ir.write_bytes(allocate);
  };
  auto output = compile_written_through_lir(args, write, bridge::ModelFormat::Dfg, dir.path + "/written.lir");
  ASSERT_TRUE(output.has_value()) << output.error().long_text();
  EXPECT_TRUE(output->is<OutputIr::Edf>());
  EXPECT_EQ(args.options.target_ir(), "edf");
  EXPECT_EQ(writes, 1);
  // Pins the length first; two empty lists would compare equal as well.
  ASSERT_EQ(handed.size(), 4u);
  EXPECT_EQ(requests_of(standin.runs()), handed);
  // The two roads dump under different names so that neither file overwrites the other before this
  // comparison.
  EXPECT_EQ(content_of(dir.path + "/written.lir"), content_of(dir.path + "/handed.lir"));
}

// Checks that the writer road fails at the same points and with the same texts as the record road.
// The one failure it has of its own is that of the writer.
TEST(CompileWrittenThroughLir, FailuresAsTheBytesHandedInGiveThem) {
  TestDir dir;
  const serial::NorvaneIr ir = testing::sample_ir("dfg", 16);
  auto write = [&](const serial::NorvaneIr::Allocate& allocate) { return ir.write_bytes(allocate); };
  {
    // The writer's failure, before any process starts.
    StandIn standin;
    bridge::CompileArgs args = args_for(bridge::IrKind::Edf);
    auto failing = [](const serial::NorvaneIr::Allocate&) -> base::Result<void> { return base::Unexpected(NPU_ERR("no bytes")); };
    auto output = compile_written_through_lir(args, failing, bridge::ModelFormat::Dfg, dir.path + "/t.lir");
    ASSERT_FALSE(output.has_value());
    // The writer's error comes through with its text unchanged, without the "fail to compile: "
    // prefix.
    EXPECT_EQ(output.error().message(), "no bytes");
    EXPECT_TRUE(standin.runs().empty());
    EXPECT_EQ(::access((dir.path + "/t.lir").c_str(), F_OK), -1);
  }
  {
    // Fields that fail their check (a path that is not UTF-8): reported
    // after the version query, as for bytes handed in.
    std::string handed;
    std::size_t handed_runs = 0;
    {
      StandIn standin;
      bridge::CompileArgs args = args_for(bridge::IrKind::Edf);
      // The byte 0xff cannot occur in UTF-8, so this path fails the check of the fields.
      args.set_temp_dir("/t/\xff");
      auto output = compile_through_lir(args, model_of(ir, bridge::ModelFormat::Dfg), dir.path + "/t.lir");
      ASSERT_FALSE(output.has_value());
      handed = output.error().message();
      handed_runs = standin.runs().size();
    }
    StandIn standin;
    bridge::CompileArgs args = args_for(bridge::IrKind::Edf);
    args.set_temp_dir("/t/\xff");
    auto output = compile_written_through_lir(args, write, bridge::ModelFormat::Dfg, dir.path + "/t.lir");
    ASSERT_FALSE(output.has_value());
    EXPECT_EQ(output.error().message(), handed);
    // One run is the version query alone: the field check stops the call before the compile is
    // started.
    EXPECT_EQ(handed_runs, 1u);
    EXPECT_EQ(standin.runs().size(), handed_runs);
  }
  {
    StandIn standin("compile=code:4");
    bridge::CompileArgs args = args_for(bridge::IrKind::Edf);
    auto output = compile_written_through_lir(args, write, bridge::ModelFormat::Dfg, dir.path + "/t.lir");
    ASSERT_FALSE(output.has_value());
    EXPECT_TRUE(has_mark(output.error()));
    EXPECT_TRUE(output.error().message().starts_with("fail to compile: ")) << output.error().message();
    EXPECT_EQ(::access((dir.path + "/t.lir").c_str(), F_OK), -1);
  }
}

// Compiles bare LIR bytes with a target and a tag, then checks the returned tag, the environment
// of the compile run and the one log event with the task counts.
TEST(CompileBinaryIr, SendsOnlyTheFourOptionsAndLogsTheStats) {
  StandIn standin;
  ::setenv("NORVANE_STANDIN_BRIDGE_EDF_NODES", "Npu,Npu,Cpu,Copy,Copy,Copy", 1);
  base::log::CapturingSink sink;
  const bridge::ModelRecord model = model_of(testing::sample_ir("lir"), bridge::ModelFormat::Lir);
  auto compiled = compile_binary_ir(model.data, BinaryCompile{.target_npu = "warboy", .dump_tag = "t"});
  ::unsetenv("NORVANE_STANDIN_BRIDGE_EDF_NODES");
  // The node list is unset again before this ASSERT, so a failure here cannot pass it on to later
  // tests.
  ASSERT_TRUE(compiled.has_value()) << compiled.error().long_text();
  EXPECT_EQ(compiled->tag, "t");
  const auto* edf = compiled->ir.get_if<serial::NorvaneIr::Edf>();
  ASSERT_NE(edf, nullptr);
  EXPECT_EQ(edf->value.task_num(), 6u);
  const auto runs = standin.runs();
  ASSERT_EQ(runs.size(), 2u);
  // Index 1 is the compile; index 0 is the version query. Neither variable may be set when the
  // caller did not ask for it.
  EXPECT_FALSE(runs[1].env.SKIP_ATEN_KERNELIZATION.has_value());
  EXPECT_FALSE(runs[1].env.DUMP_PE_PROGRAM.has_value());
  const auto events = sink.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "norvane_compiler_python::compiler");
  // Of the six tasks the text counts one cpu and two npu; the three copies are left out.
  EXPECT_EQ(events[0].message, "Edf stats: cpu tasks: 1, npu_tasks: 2");
}

TEST(CompileBinaryIr, AnythingButAnEdfAborts) {
  StandIn standin;
  // A DFG model asked for "edf" would become an EDF; an echoed non-IR
  // model is unreadable, so use an LIR asked (through `complete`) for "lir".
  bridge::CompileArgs complete = args_for(bridge::IrKind::Lir);
  const bridge::ModelRecord model = model_of(testing::sample_ir("lir"), bridge::ModelFormat::Lir);
  // `complete` is handed over by address, so it has to outlive the call. Its target "lir" is what
  // brings back an LIR where an EDF is required.
  EXPECT_EQ(npu::testing::panic_message(
                [&] { (void)compile_binary_ir(model.data, BinaryCompile{.complete = &complete}); }),
            "internal error: entered unreachable code: compile to edf doesn't result in edf");
}

// A scratch file is copied to the output directory as tag, dot, name: "out.txt" under the tag "t"
// becomes "t.out.txt". Collecting also ends the life of the scratch directory.
TEST(CollectBridgeDumps, CopiesEveryScratchFileUnderTheTagAndRemovesTheDirectory) {
  TestDir dir;
  auto scratch = ScratchDir::create();
  ASSERT_TRUE(scratch.has_value());
  // Kept as a copy, because the path is needed after the directory is gone.
  const std::string scratch_path = scratch->path();
  ASSERT_TRUE(write_file(scratch_path + "/out.txt", "one\n").has_value());
  ASSERT_TRUE(write_file(scratch_path + "/graph.dot", "digraph {}").has_value());
  // Longer than the four bytes that replace it, so a copy that did not truncate would leave a tail
  // behind.
  ASSERT_TRUE(write_file(dir.path + "/t.out.txt", "old content, longer").has_value());
  ASSERT_TRUE(collect_bridge_dumps("t", &*scratch, dir.path).has_value());
  EXPECT_EQ(content_of(dir.path + "/t.out.txt"), "one\n");
  EXPECT_EQ(content_of(dir.path + "/t.graph.dot"), "digraph {}");
  EXPECT_EQ(::access(scratch_path.c_str(), F_OK), -1);
  // Without a scratch directory there is nothing to collect, and that counts as success.
  EXPECT_TRUE(collect_bridge_dumps("t", nullptr, dir.path).has_value());
}

// In the first two blocks `scratch` is still in scope when the directory is looked up, so the
// removal is the work of collect_bridge_dumps and not of the destructor.
TEST(CollectBridgeDumps, FailuresStillRemoveTheScratchDirectory) {
  TestDir dir;
  {
    auto scratch = ScratchDir::create();
    const std::string path = scratch->path();
    // A subdirectory is no file to copy, so collecting ends with EISDIR.
    ASSERT_EQ(::mkdir((path + "/sub").c_str(), 0700), 0);
    auto collected = collect_bridge_dumps("t", &*scratch, dir.path);
    ASSERT_FALSE(collected.has_value());
    ASSERT_NE(collected.error().find_payload<base::OsError>(), nullptr);
    EXPECT_EQ(collected.error().find_payload<base::OsError>()->code, EISDIR);
    EXPECT_EQ(::access(path.c_str(), F_OK), -1);
  }
  {
    auto scratch = ScratchDir::create();
    const std::string path = scratch->path();
    ASSERT_TRUE(write_file(path + "/bad\xff", "x").has_value());
    // The tagged name has to be UTF-8. A file name that is not aborts instead of returning an
    // error, and the directory must be gone even then.
    EXPECT_EQ(npu::testing::panic_message([&] { (void)collect_bridge_dumps("t", &*scratch, dir.path); }),
              "invalid UTF-8 encoding");
    EXPECT_EQ(::access(path.c_str(), F_OK), -1);
  }
  {
    auto scratch = ScratchDir::create();
    // Removing the directory beforehand makes the listing itself fail, which gives a marked error
    // with a text of its own.
    ASSERT_EQ(::rmdir(scratch->path().c_str()), 0);
    auto collected = collect_bridge_dumps("t", &*scratch, dir.path);
    ASSERT_FALSE(collected.has_value());
    EXPECT_TRUE(has_mark(collected.error()));
    EXPECT_EQ(collected.error().message(), "fail to list the ir graphs: No such file or directory (os error 2)");
  }
}

}  // namespace
}  // namespace npu::compiler
