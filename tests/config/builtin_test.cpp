/*
 * Checks the built-in chip documents against records written out by hand, both as exact text and
 * as parsed values. One full record, sarovind_s(), is the base that keltis() and variant() copy
 * and modify, and expected() picks the right one for a chip. document_text() then renders that
 * record with the keys the chip's document should hold, in document order. The remaining tests
 * look chips up by id and compare addresses or single fields. A change to the base record
 * therefore shifts the expectation for every chip that does not override the field.
 */
#include "npu/config/builtin.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "npu/base/debug.hpp"

namespace npu::config {
namespace {

// The "sarovind-s" document, field by field.
Config sarovind_s() {
  // Designated initializers have to follow the declaration order of Config, which is why version
  // and valid_length come late here although they lead the documents. All 53 fields are spelled
  // out, so no expectation leans on a member default.
  return Config{.num_pe = 8,
                .num_registers = 64,
                .size_dram = 17112760320,
                .size_dram_bulk = 8,
                .size_actual_sram_slice = 524288,
                .size_sram_slice_address_space = 4194304,
                .size_instruction_memory = 1073741824,
                .num_operands = 8,
                .scalar_alignment = 4,
                .io_alignment = 64,
                .num_tasks = 64,
                .operand_queue_depth = 12,
                .hop_cycles = 2,
                .ctrl_delay = 2,
                .shift_register_width = 96,
                .gat_data_width = 8,
                .gat_hop_cycles = 3,
                .num_slices = 64,
                .mac_width = 64,
                .mac_height = 8,
                .num_table_ports = 16,
                .sram_access_width = 8,
                .register_file_size = 65536,
                .accumulator_size = 4,
                .ve_register_file_size = 2048,
                .ve_max_access_width = 8,
                .warmup_base = 20,
                .fetch_network_width = 32,
                .sfr_io_width = 8,
                .te_io_width = 8,
                .completion_tag_width = 5,
                .io_queue_depth = 32,
                .profiling_frequency_in_mhz = 1000,
                .num_control_networks = 2,
                .num_data_memory_networks = 2,
                .tu_wait_completion_cycles = 0,
                .architecture_id = 3,
                .dram_io_lsu_issue_cycles = 22,
                .dram_io_wait_state_transition_cycles = 3,
                .max_dram_bandwidth_per_pe = 256,
                .version = {1, 0, 3},
                .valid_length = 216,
                .int_acc_width = 32,
                .fp_acc_width = 32,
                .sub_fetch_network_width = 32,
                .ve_register_file_cache_size = 1024,
                .physical_pages = 16,
                .virtual_pages = 128,
                .max_dram_access_width = 256,
                .num_slices_per_pe = 64,
                .num_clusters = 1,
                .num_chips = 1,
                .num_atu_entries = 16};
}

// The first-generation documents: their own values, and the defaults for the
// eight keys they lack.
Config keltis(std::uint32_t num_pe, std::uint32_t slices, std::uint32_t networks, std::uint32_t wait_cycles) {
  // Fields not assigned below keep the base value, for example num_operands 8, hop_cycles 2 and
  // num_clusters 1.
  Config c = sarovind_s();
  c.version = {1, 0, 0};
  c.valid_length = 184;
  c.num_pe = num_pe;
  c.num_registers = 32;
  c.size_dram = 17179869184;
  c.size_dram_bulk = 32;
  c.size_actual_sram_slice = 262144;
  c.size_sram_slice_address_space = 1048576;
  c.size_instruction_memory = 262144;
  c.operand_queue_depth = 32;
  c.num_tasks = 1;
  c.shift_register_width = 48;
  c.gat_data_width = 2;
  c.num_slices = slices;
  c.mac_width = 32;
  c.mac_height = 4;
  c.num_table_ports = 2;
  c.register_file_size = 8192;
  c.ve_register_file_size = 128;
  c.ve_max_access_width = 2;
  c.fetch_network_width = 16;
  c.sfr_io_width = 4;
  c.io_queue_depth = 7;
  c.num_control_networks = networks;
  c.num_data_memory_networks = networks;
  c.tu_wait_completion_cycles = wait_cycles;
  c.architecture_id = 2;
  c.max_dram_bandwidth_per_pe = 32;
  // From here to num_slices_per_pe, except for nothing but the order, these are the values a
  // reader fills in for absent keys: six zeros, then 32 and 64. The last equals the base value and
  // is still assigned, so the expectation survives a change of the base.
  c.int_acc_width = 0;
  c.fp_acc_width = 0;
  c.sub_fetch_network_width = 0;
  c.ve_register_file_cache_size = 0;
  c.physical_pages = 0;
  c.virtual_pages = 0;
  c.max_dram_access_width = 32;
  c.num_slices_per_pe = 64;
  return c;
}

// A second-generation variant: slices, networks and bandwidth differ.
Config variant(std::uint32_t architecture_id, bool small_dram, std::uint32_t slices, std::uint32_t networks,
               std::uint32_t bandwidth) {
  Config c = sarovind_s();
  c.architecture_id = architecture_id;
  // Without the flag the base size of 17112760320 stays in place; version and valid_length are
  // inherited in both cases.
  if (small_dram) c.size_dram = 6375342080;
  c.num_slices = slices;
  c.num_control_networks = networks;
  c.num_data_memory_networks = networks;
  c.max_dram_bandwidth_per_pe = bandwidth;
  return c;
}

// Maps each chip id to its hand-written record. Sarovind8pe needs more than variant() can set: it
// alone has version 1.0.4, a valid_length of 220 and two clusters, so those are patched on the
// copy.
Config expected(ChipId chip) {
  switch (chip) {
    case ChipId::Keltis:
      return keltis(2, 64, 4, 0);
    case ChipId::Keltis2pe:
      return keltis(1, 128, 8, 300);
    case ChipId::Sarovind:
      return variant(1, true, 64, 2, 256);
    case ChipId::Sarovind2pe:
      return variant(1, true, 128, 4, 512);
    case ChipId::Sarovind4pe:
      return variant(1, true, 256, 8, 1024);
    case ChipId::Sarovind8pe: {
      Config c = variant(1, true, 256, 16, 1024);
      c.version = {1, 0, 4};
      c.valid_length = 220;
      c.num_clusters = 2;
      return c;
    }
    case ChipId::SarovindS:
      return sarovind_s();
    case ChipId::SarovindS2pe:
      return variant(3, false, 128, 4, 512);
    case ChipId::SarovindS4pe:
      return variant(3, false, 256, 8, 1024);
  }
  // Reached only for a value that matches no case above; the record then holds nothing but the
  // member defaults of Config.
  return {};
}

// The document keys, in document order.
const std::vector<std::string_view> kCommonKeys = {
    "version", "valid_length", "num_pe", "num_registers", "size_dram", "size_dram_bulk", "size_actual_sram_slice",
    "size_sram_slice_address_space", "size_instruction_memory", "num_operands", "operand_queue_depth", "num_tasks",
    "scalar_alignment", "io_alignment", "hop_cycles", "ctrl_delay", "shift_register_width", "gat_data_width",
    "gat_hop_cycles", "num_slices", "mac_width", "mac_height", "num_table_ports", "sram_access_width",
    "register_file_size", "accumulator_size", "ve_register_file_size", "ve_max_access_width", "warmup_base",
    "fetch_network_width", "sfr_io_width", "te_io_width", "completion_tag_width", "io_queue_depth",
    "profiling_frequency_in_mhz", "num_control_networks", "num_data_memory_networks", "tu_wait_completion_cycles",
    "architecture_id", "dram_io_lsu_issue_cycles", "dram_io_wait_state_transition_cycles",
    "max_dram_bandwidth_per_pe"};
// Appended after the common keys for all chips except the two keltis ones. num_chips and
// num_atu_entries are in neither list, so their values in the parsed records come from defaults.
const std::vector<std::string_view> kSecondGenerationKeys = {
    "int_acc_width", "fp_acc_width", "sub_fetch_network_width", "ve_register_file_cache_size",
    "physical_pages", "virtual_pages", "max_dram_access_width", "num_slices_per_pe"};

// The document text of `c` with `keys` in that order.
std::string document_text(const Config& c, const std::vector<std::string_view>& keys) {
  // The outer loop runs over the keys and the inner one over the fields, so the output follows the
  // order of `keys`, not the declaration order. A key that names no field adds nothing and raises
  // no error here; the text comparison in the test has to reveal it.
  std::string out;
  for (std::string_view key : keys) {
    base::for_each_field<Config>([&](const auto& field) {
      if (field.name != key) return;
      const auto& value = c.*(field.member);
      // The lambda is instantiated once per field type, so the choice must be made at compile
      // time: indexing would not compile for the plain integers. Version {1, 0, 3} becomes
      // "version:" followed by the unindented lines "- 1", "- 0" and "- 3".
      if constexpr (std::is_same_v<std::remove_cvref_t<decltype(value)>, std::array<std::uint32_t, 3>>) {
        out += fmt::format("{}:\n- {}\n- {}\n- {}\n", key, value[0], value[1], value[2]);
      } else {
        out += fmt::format("{}: {}\n", key, value);
      }
    });
  }
  return out;
}

TEST(BuiltinConfig, EachDocumentHasItsValuesInDocumentLayout) {
  // Guards the hand-typed list: 42 common keys, 8 second-generation keys, num_clusters, num_chips
  // and num_atu_entries together make the 53 fields.
  ASSERT_EQ(kCommonKeys.size(), 42u);
  for (ChipId chip : kChipIds) {
    SCOPED_TRACE(std::string(npu_id(chip)));
    const Config want = expected(chip);
    std::vector<std::string_view> keys = kCommonKeys;
    if (chip != ChipId::Keltis && chip != ChipId::Keltis2pe)
      keys.insert(keys.end(), kSecondGenerationKeys.begin(), kSecondGenerationKeys.end());
    // Only this document states its cluster count, as its last key; the other chips get 1 by
    // default.
    if (chip == ChipId::Sarovind8pe) keys.push_back("num_clusters");
    // Compares the text byte for byte, so key order, list layout and the final newline count too.
    // The next check covers the parsed record, including fields the text leaves out.
    EXPECT_EQ(embedded_document(chip), document_text(want, keys));
    EXPECT_EQ(embedded_config(chip), want) << base::debug_string_alt(embedded_config(chip));
    EXPECT_EQ(document_file_name(chip), std::string(npu_id(chip)) + ".yaml");
  }
}

TEST(BuiltinConfig, IdsInOrder) {
  std::vector<std::string_view> ids;
  for (ChipId chip : kChipIds) ids.push_back(npu_id(chip));
  EXPECT_EQ(ids, (std::vector<std::string_view>{"keltis", "keltis-2pe", "sarovind", "sarovind-2pe", "sarovind-4pe",
                                                "sarovind-8pe", "sarovind-s", "sarovind-s-2pe", "sarovind-s-4pe"}));
}

TEST(BuiltinConfig, LookupByIdIgnoresCaseAndNothingElse) {
  // Comparing addresses rather than values shows that a lookup hands out the embedded record
  // itself and not a copy.
  const Config* s = &embedded_config(ChipId::SarovindS);
  for (std::string text : {"sarovind-s", "Sarovind-s", "SAROVIND-S", "sArOvInD-S"}) EXPECT_EQ(config_by_npu_id(text), s) << text;
  // Spaces are not trimmed, an underscore does not stand for a hyphen, and an unknown id, an empty
  // one or one with an invalid UTF-8 byte gives null instead of an error.
  for (std::string text : {" sarovind-s", "sarovind-s ", "sarovind_s", "sarovind-16pe", "", "s\xff"})
    EXPECT_EQ(config_by_npu_id(text), nullptr) << text;
  // Full Unicode lower-casing: the Kelvin sign lower-cases to "k".
  EXPECT_EQ(config_by_npu_id("\u212A" "ELTIS"), &embedded_config(ChipId::Keltis));
  // U+0130 lower-cases to "i" plus a combining dot, which equals no id.
  EXPECT_EQ(config_by_npu_id("\u0130"), nullptr);
  for (ChipId chip : kChipIds) EXPECT_EQ(config_by_npu_id(npu_id(chip)), &embedded_config(chip));
}

TEST(BuiltinConfig, LookupGivesTheDocumentsRecords) {
  const Config* s = config_by_npu_id("sarovind-s");
  // Must stop the test on null, since the lines below dereference the pointer.
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->version, (std::array<std::uint32_t, 3>{1, 0, 3}));
  EXPECT_EQ(s->valid_length, 216u);
  EXPECT_EQ(s->num_clusters, 1u);
  EXPECT_EQ(s->num_chips, 1u);
  EXPECT_EQ(s->num_atu_entries, 16u);
  const Config* pe8 = config_by_npu_id("sarovind-8pe");
  ASSERT_NE(pe8, nullptr);
  EXPECT_EQ(pe8->num_clusters, 2u);
  EXPECT_EQ(pe8->num_slices, 256u);
  EXPECT_EQ(pe8->version, (std::array<std::uint32_t, 3>{1, 0, 4}));
  // The lookup does not reject the first-generation chip.
  const Config* k = config_by_npu_id("keltis");
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(k->architecture_id, 2u);
  // The keltis document has no such key, so this zero is the default.
  EXPECT_EQ(k->physical_pages, 0u);
}

}  // namespace
}  // namespace npu::config
