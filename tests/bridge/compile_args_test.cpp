/*
 * Checks how compile arguments and model files become the framed request that the bridge reads.
 * Names and file extensions are mapped to IR kinds and formats, setters fill the protobuf options
 * and the environment map, and compile_request turns options, paths and models into one message.
 * Two direct roads, frame_compile_request and ModelFrame, must yield the same bytes as framing
 * that message. The last tests send requests through bridge_compile to a StandIn, whose log shows
 * what arrived. The StandIn has to exist before the call, since its constructor changes PATH.
 */
#include "npu/bridge/compile_args.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "npu/base/debug.hpp"
#include "npu/bridge/client.hpp"
#include "npu/testing/panic.hpp"
#include "standin.hpp"

namespace npu::bridge {
namespace {

using testing::hex;

// Each name survives the trip to a kind and back. Upper case and a trailing space are refused, so
// the lookup neither folds case nor trims.
TEST(IrKind, NamesAreExactAndCaseSensitive) {
  for (std::string_view name : {"dfg", "ldfg", "cdfg", "gir", "lir", "edf"}) {
    auto kind = ir_kind_from_name(name);
    ASSERT_TRUE(kind) << name;
    EXPECT_EQ(ir_kind_name(*kind), name);
  }
  for (std::string_view name : {"EDF", "Edf", "edf ", "", "rlir"}) {
    auto kind = ir_kind_from_name(name);
    ASSERT_FALSE(kind) << name;
    EXPECT_EQ(kind.error().message(), "Matching variant not found");
  }
}

// Lookup takes the lower-case name while the debug text shows the variant, so "lir" parses to a
// value that prints as Lir. The variants also compare in a fixed order: Dfg before Lir before Edf.
TEST(ModelFormat, ParsedByNameShownByVariantInOrder) {
  EXPECT_EQ(model_format_from_name("lir"), ModelFormat::Lir);
  EXPECT_EQ(model_format_from_name("onnx"), ModelFormat::Onnx);
  EXPECT_LT(ModelFormat::Dfg, ModelFormat::Lir);
  EXPECT_LT(ModelFormat::Lir, ModelFormat::Edf);
  EXPECT_EQ(base::debug_string(std::optional<ModelFormat>(ModelFormat::Lir)), "Some(Lir)");
  EXPECT_EQ(base::debug_string(std::optional<ModelFormat>()), "None");
  // An unknown name aborts here, whereas ir_kind_from_name hands back an error that the caller can
  // inspect.
  EXPECT_NE(npu::testing::panic_message([] { model_format_from_name("Lir"); }), "<no abort>");
}

class ModelFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char dir[] = "/tmp/npu-model-file-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    dir_ = dir;
  }
  void TearDown() override {
    // rmdir removes a directory only when it is empty, so the files noted by write go first.
    for (const std::string& f : files_) ::unlink(f.c_str());
    ::rmdir(dir_.c_str());
  }
  std::string write(const std::string& name, std::string_view content) {
    std::string path = dir_ + "/" + name;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before a test reads it.
    std::ofstream(path, std::ios::binary) << content;
    files_.push_back(path);
    return path;
  }
  std::string dir_;
  std::vector<std::string> files_;
};

TEST_F(ModelFileTest, FormatComesFromTheExtension) {
  // The part after the last dot decides, so "a.b.dfg" gives Dfg. A leading dot begins a name and
  // not an extension, which leaves ".dfg" without a format. "model.edf" gets none either, although
  // ModelFormat has an Edf variant.
  const std::pair<const char*, std::optional<ModelFormat>> cases[] = {
      {"model.dfg", ModelFormat::Dfg},  {"model.lir", ModelFormat::Lir}, {"model.onnx", ModelFormat::Onnx},
      {"a.b.dfg", ModelFormat::Dfg},    {"model.edf", std::nullopt},     {"model.DFG", std::nullopt},
      {".dfg", std::nullopt},           {"model", std::nullopt},         {"model.", std::nullopt},
      {"model.\xff", std::nullopt},
  };
  for (const auto& [name, format] : cases) {
    // An unrecognised extension is no error: the bytes are still read and the format is left
    // empty.
    auto record = read_model_file(ModelSource(write(name, "\x01\x02")));
    ASSERT_TRUE(record) << name;
    EXPECT_EQ(record->format, format) << name;
    EXPECT_EQ(*record->data, (std::vector<std::uint8_t>{1, 2})) << name;
  }
}

TEST_F(ModelFileTest, MissingFileGivesTheOsError) {
  auto record = read_model_file(ModelSource(dir_ + "/absent.dfg"));
  ASSERT_FALSE(record);
  // The payload pointer is checked first because the next assertion dereferences it.
  ASSERT_NE(record.error().payload<base::OsError>(), nullptr);
  EXPECT_EQ(record.error().payload<base::OsError>()->code, ENOENT);
  EXPECT_EQ(record.error().message(), "No such file or directory (os error 2)");
}

TEST(ModelRecord, InMemorySourceIsSharedWithoutFormat) {
  auto data = std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{7});
  auto record = read_model_file(ModelSource(data));
  ASSERT_TRUE(record);
  // Equal pointers show that the record shares the caller's vector and holds no copy of it.
  EXPECT_EQ(record->data.get(), data.get());
  EXPECT_EQ(record->format, std::nullopt);
  ModelRecord lir = model_from_bytes({1, 2, 3}, ModelFormat::Lir);
  EXPECT_EQ(lir.format, ModelFormat::Lir);
  EXPECT_EQ(lir.data->size(), 3u);
}

// The compiler option value `a: 1`.
base::YamlValue config_a_1() {
  return base::YamlValue::mapping({{base::YamlValue::plain("a"), base::YamlValue::integer(std::uint64_t{1})}});
}

TEST(CompileArgs, NewArgumentsAndSetters) {
  CompileArgs args = CompileArgs::create();
  EXPECT_EQ(args.options.target_ir(), "edf");
  // The has_ check tells an option that was set from one that merely reads as its default. The
  // distinction reaches the wire, where a set option is written whatever its value.
  EXPECT_TRUE(args.options.has_enable_cache() && args.options.enable_cache());
  EXPECT_FALSE(args.verbose);
  EXPECT_FALSE(args.options.has_target_npu());

  args.set_target_ir(IrKind::Lir).set_target_ir(IrKind::Dfg);
  EXPECT_EQ(args.options.target_ir(), "dfg");

  // Turning the dump off removes its entry, and with no entry present it changes nothing.
  // Kernelization differs: false is stored as the text "false", so the entry stays in the map.
  args.set_dump_pe_program(false);
  EXPECT_TRUE(args.env.empty());
  args.set_lower_only_einsum_by_dpe(0).set_skip_aten_kernelization(true).set_dump_pe_program(true);
  EXPECT_EQ(args.env, (EnvMap{{"DUMP_PE_PROGRAM", "1"},
                              {"EXPERIMENTAL_LOWER_ONLY_EINSUM_BY_DPE", "0"},
                              {"SKIP_ATEN_KERNELIZATION", "true"}}));
  // This is 2^64 - 1, the largest 64-bit value, and it must come out with all its decimal digits
  // and no sign.
  args.set_lower_only_einsum_by_dpe(18446744073709551615u);
  args.set_skip_aten_kernelization(false).set_dump_pe_program(false);
  EXPECT_EQ(args.env, (EnvMap{{"EXPERIMENTAL_LOWER_ONLY_EINSUM_BY_DPE", "18446744073709551615"},
                              {"SKIP_ATEN_KERNELIZATION", "false"}}));

  // This setter aborts on a bad path at once, while set_temp_dir and set_log_path take one and
  // leave the refusal to compile_request.
  EXPECT_EQ(npu::testing::panic_message([&] { args.set_graph_dump_path("/d/\xff.dot"); }),
            "path is not encoded in UTF-8");
}

TEST(CompileArgs, NonUtf8PathsAreRefusedLogPathFirst) {
  std::vector<ModelRecord> models{model_from_bytes({}, ModelFormat::Dfg)};
  CompileArgs args = CompileArgs::create();
  args.set_config(config_a_1());
  args.set_temp_dir("/tmp/\xfe");
  args.set_log_path("/d/\xff.log");
  auto request = compile_request(args, models);
  ASSERT_FALSE(request);
  EXPECT_EQ(request.error().message(), "Every string in the configuration should be UTF-8");
  EXPECT_EQ(request.error().payload<BridgeError>()->kind, BridgeErrorKind::NonUtf8Path);

  // Nothing is started: the bridge is not even looked for.
  testing::StandIn standin;
  auto compiled = bridge_compile(args, models);
  ASSERT_FALSE(compiled);
  EXPECT_EQ(compiled.error().payload<BridgeError>()->kind, BridgeErrorKind::NonUtf8Path);
  EXPECT_TRUE(standin.runs().empty());
}

// The frame written at once is the request's own framing, byte for byte:
// every field on either side of the models, several models, empty and
// missing ones, a model whose length takes a three-byte varint.
TEST(CompileArgs, FrameWrittenAtOnceIsTheRequestFramed) {
  auto model = [](std::size_t size, std::uint8_t fill) {
    return ModelRecord{std::make_shared<const std::vector<std::uint8_t>>(size, fill), ModelFormat::Dfg};
  };
  CompileArgs bare = CompileArgs::create();
  CompileArgs full = CompileArgs::create();
  full.set_target_ir(IrKind::Lir);
  full.set_graph_dump_path("/d/t.lir.dot");
  full.set_config(config_a_1());
  full.set_log_path("/d/t.log");
  full.set_temp_dir("/tmp/.tmpabc123");
  full.verbose = true;
  const std::vector<ModelRecord> none;
  const std::vector<ModelRecord> one{model(3, 'a')};
  // Lengths 127 and 128 sit on either side of the step from a one-byte to a two-byte varint. The
  // record with a null data pointer must frame the same way on both roads.
  const std::vector<ModelRecord> several{model(0, 0), ModelRecord{nullptr, std::nullopt}, model(20000, 'z'),
                                         model(127, 1), model(128, 2)};
  for (const CompileArgs* args : {&bare, &full}) {
    for (const std::vector<ModelRecord>* models : {&none, &one, &several}) {
      auto framed = frame_compile_request(*args, *models);
      ASSERT_TRUE(framed) << framed.error().message();
      EXPECT_EQ(*framed, frame_request(*compile_request(*args, *models)))
          << (args == &full ? "full" : "bare") << ", " << models->size() << " models";
    }
  }
  CompileArgs bad = CompileArgs::create();
  bad.set_temp_dir("/tmp/\xfe");
  auto refused = frame_compile_request(bad, one);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().payload<BridgeError>()->kind, BridgeErrorKind::NonUtf8Path);
  // The refusal comes from create itself, before there is any room to write a model into.
  auto refused_frame = ModelFrame::create(bad);
  ASSERT_FALSE(refused_frame);
  EXPECT_EQ(refused_frame.error().payload<BridgeError>()->kind, BridgeErrorKind::NonUtf8Path);
}

// A model written in place gives the frame of the same model copied in.
TEST(CompileArgs, ModelWrittenInPlaceGivesTheSameFrame) {
  CompileArgs args = CompileArgs::create();
  args.set_config(config_a_1());
  args.set_log_path("/d/t.log");
  args.set_temp_dir("/tmp/.tmpabc123");
  // The length prefixes of these sizes take one, one, two and three bytes: 300 is past 127 and
  // 70000 is past 16383.
  for (std::size_t size : {std::size_t{0}, std::size_t{5}, std::size_t{300}, std::size_t{70000}}) {
    auto frame = ModelFrame::create(args);
    ASSERT_TRUE(frame);
    std::span<std::uint8_t> room = frame->allocate(size);
    ASSERT_EQ(room.size(), size);
    for (std::size_t i = 0; i < size; ++i) room[i] = static_cast<std::uint8_t>(i * 7);
    // The bytes are copied out before take is called, because the span refers to room that belongs
    // to the frame.
    std::vector<std::uint8_t> bytes(room.begin(), room.end());
    const std::vector<ModelRecord> model{model_from_bytes(std::move(bytes), ModelFormat::Dfg)};
    EXPECT_EQ(frame->take(), *frame_compile_request(args, model)) << size;
  }
  auto unwritten = ModelFrame::create(args);
  EXPECT_EQ(npu::testing::panic_message([&] { unwritten->take(); }),
            "a model frame is taken before its model is written");
}

TEST(CompileArgs, CompilerConfigYaml) {
  EXPECT_EQ(compiler_config_yaml(config_a_1()), "a: 1\n");
}

// The stand-in takes every model of a request, empty ones too, and echoes the
// first when it is no IR.
TEST(CompileArgs, StandInCountsEveryModelAndEchoesTheFirst) {
  testing::StandIn standin;
  CompileArgs args = CompileArgs::create();
  args.set_log_path("/d/t.log");
  args.set_temp_dir("/tmp/.tmpAb12Cd");
  const std::vector<ModelRecord> three{model_from_bytes({'a', 'b'}, ModelFormat::Dfg),
                                       model_from_bytes({}, ModelFormat::Dfg),
                                       model_from_bytes({'c'}, ModelFormat::Lir)};
  auto output = bridge_compile(args, three);
  ASSERT_TRUE(output) << output.error().message();
  EXPECT_EQ(output->output, "ab");
  EXPECT_EQ(output->number_of_models, 3u);
  // The echo does not skip an empty first model: the output is empty although the second model
  // holds 'c'.
  const std::vector<ModelRecord> empty_first{model_from_bytes({}, ModelFormat::Dfg),
                                             model_from_bytes({'c'}, ModelFormat::Lir)};
  output = bridge_compile(args, empty_first);
  ASSERT_TRUE(output) << output.error().message();
  EXPECT_EQ(output->output, "");
  EXPECT_EQ(output->number_of_models, 2u);
}

// Every field the compile road fills, as the bridge receives it.
TEST(CompileArgs, FullRequestAsTheBridgeReceivesIt) {
  testing::StandIn standin;
  CompileArgs args = CompileArgs::create();
  args.set_target_ir(IrKind::Lir);
  args.set_target_npu("sarovind");
  // An explicit false is still sent. It appears below as 7800, which is field 15 with the value 0.
  args.options.set_enable_cache(false);
  args.set_graph_dump_path("/d/t.lir.dot");
  args.set_config(config_a_1());
  args.set_log_path("/d/t.log");
  args.verbose = true;
  args.set_temp_dir("/tmp/.tmpAb12Cd");
  std::vector<ModelRecord> models{model_from_bytes({1, 2}, ModelFormat::Dfg)};
  auto output = bridge_compile(args, models);
  ASSERT_TRUE(output) << output.error().message();
  // The kind follows the target IR that was asked for and not the format of the model, which is
  // Dfg here.
  EXPECT_EQ(output->kind, IrKind::Lir);
  EXPECT_EQ(output->output, std::string("\x01\x02"));
  EXPECT_EQ(output->number_of_models, 1u);

  // The header gives 0x4b = 75 bytes: two for 1249 and 0x49 = 73 for the compile message. Its
  // options take 5 + 14 + 10 + 2 = 31 = 0x1f bytes, and the remaining fields follow by number:
  // config 2, log path 3, model 4, verbose 5, temp dir 6. The header string needs its explicit
  // length, since a literal would otherwise end at its first zero byte.
  const std::string expected = hex(std::string("\x00\x00\x00\x00\x00\x00\x00\x4b", 8)) + "1249" + "0a1f" +
                               "0a03" + hex("lir") + "120c" + hex("/d/t.lir.dot") + "3a08" + hex("sarovind") +
                               "7800" + "1205" + hex("a: 1\n") + "1a08" + hex("/d/t.log") + "2202" + "0102" +
                               "2801" + "320f" + hex("/tmp/.tmpAb12Cd");
  auto runs = standin.runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].request, expected);
}

}  // namespace
}  // namespace npu::bridge
