/*
 * Exercises reading and writing of the chip configuration as YAML, in text and in tree form. Most
 * inputs start from the record of s_config(): mapping_text() writes it out with chosen keys
 * changed or dropped, and read_error() reduces a read to its message. The tests cover defaults for
 * absent keys, the wording of failures, ignored keys, round trips, keyless lists and the debug
 * output.
 */
#include "npu/config/config_yaml.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "npu/base/debug.hpp"
#include "npu/config/builtin.hpp"
#include "support.hpp"

namespace npu::config {
namespace {

using base::YamlValue;
using testing::s_config;

// The "sarovind-s" mapping with the given keys replaced (a null value drops
// the key) and extra keys appended.
std::string mapping_text(const std::vector<std::pair<std::string, std::optional<std::string>>>& changes) {
  YamlValue m = config_to_yaml_value(s_config());
  for (const auto& [key, value] : changes) {
    if (value) {
      // The replacement is parsed as YAML, so its spelling sets its type: "-1" arrives as an
      // integer and "'8'" as a string.
      auto parsed = base::parse_yaml(*value);
      EXPECT_TRUE(parsed) << *value;
      // On a parse failure the key becomes null and the helper carries on; the expectation above
      // has already marked the test as failed.
      m.set(key, parsed ? *parsed : YamlValue());
    } else {
      std::erase_if(m.entries(), [&](const YamlValue::Entry& e) { return e.key.text() == key; });
    }
  }
  return base::emit_yaml(m);
}

// Returns the marker "<read>" on success, so a text that is wrongly accepted shows up as a message
// mismatch.
std::string read_error(const std::string& text) {
  auto r = config_from_yaml_str(text);
  return r ? std::string("<read>") : r.error().text();
}

TEST(ConfigYaml, RequiredKeysAloneTakeTheDefaults) {
  std::vector<std::pair<std::string, std::optional<std::string>>> drop;
  for (std::string key : {"int_acc_width", "fp_acc_width", "sub_fetch_network_width", "ve_register_file_cache_size",
                          "physical_pages", "virtual_pages", "max_dram_access_width", "num_slices_per_pe",
                          "num_clusters", "num_chips", "num_atu_entries"})
    drop.emplace_back(key, std::nullopt);
  std::string text = mapping_text(drop);
  auto r = config_from_yaml_str(text);
  ASSERT_TRUE(r) << r.error().text();
  // Eleven keys are gone, leaving the 42 required ones. The base record has 256 for
  // max_dram_access_width, so reading 32 proves that the default was applied and not a leftover
  // value.
  EXPECT_EQ((std::vector<std::uint32_t>{r->int_acc_width, r->fp_acc_width, r->sub_fetch_network_width,
                                        r->ve_register_file_cache_size, r->physical_pages, r->virtual_pages,
                                        r->max_dram_access_width, r->num_slices_per_pe, r->num_clusters, r->num_chips,
                                        r->num_atu_entries}),
            (std::vector<std::uint32_t>{0, 0, 0, 0, 0, 0, 32, 64, 1, 1, 16}));
  EXPECT_EQ(r->num_pe, 8u);
}

TEST(ConfigYaml, ReadingFailuresNameTheField) {
  struct Case {
    std::string text;
    std::string message;
  };
  // With two keys missing, the one declared first is reported, whatever the order of dropping.
  // NUM_PE does not stand in for num_pe, so names are case-sensitive. The integers 4294967296 and
  // 18446744073709551616 are 2^32 and 2^64, each one above its type's maximum. The duplicate is
  // made by prepending a line to the text, since setting a key in the tree replaces it.
  const std::vector<Case> cases = {
      {mapping_text({{"num_pe", std::nullopt}, {"NUM_PE", "8"}}), "missing field `num_pe`"},
      {mapping_text({{"num_registers", std::nullopt}, {"num_pe", std::nullopt}}), "missing field `num_pe`"},
      {mapping_text({{"valid_length", std::nullopt}}), "missing field `valid_length`"},
      {mapping_text({{"num_pe", "-1"}}), "invalid value: integer `-1`, expected u32"},
      {mapping_text({{"num_pe", "4294967296"}}), "invalid value: integer `4294967296`, expected u32"},
      {mapping_text({{"size_dram", "18446744073709551616"}}),
       "invalid value: integer `18446744073709551616`, expected u64"},
      {mapping_text({{"num_pe", "'8'"}}), "invalid type: string \"8\", expected u32"},
      {mapping_text({{"version", "[1, 0]"}}), "invalid length 2, expected an array of length 3"},
      {mapping_text({{"version", "1"}}), "invalid type: integer `1`, expected an array of length 3"},
      {"num_pe: 8\n" + mapping_text({}), "duplicate field `num_pe`"},
      {"[1, 2, 3]", "invalid length 3, expected struct Config with 53 elements"},
      {"8", "invalid type: integer `8`, expected struct Config"},
      {"num_pe: [8", ""},
  };
  for (const auto& c : cases) {
    std::string message = read_error(c.text);
    // An empty expected message accepts any failure; it serves the unclosed list, where only the
    // rejection matters.
    if (c.message.empty()) {
      EXPECT_NE(message, "<read>") << c.text;
    } else {
      EXPECT_EQ(message, c.message) << c.text;
    }
  }
}

TEST(ConfigYaml, UnknownKeysAndWideValuesRead) {
  auto r = config_from_yaml_str(mapping_text(
      {{"size_dram", "17112760320"}, {"extra_map", "{a: {b: [1, 2]}}"}, {"extra_list", "[x, [y]]"}, {"7", "seven"}}));
  ASSERT_TRUE(r) << r.error().text();
  // Equality with the base record shows that the additional keys, nested ones included, leave no
  // trace. The DRAM size is above 2^32 and must come back untruncated.
  EXPECT_EQ(*r, s_config());
}

TEST(ConfigYaml, WrittenRecordsReadBackEqual) {
  for (ChipId chip : kChipIds) {
    const Config& c = embedded_config(chip);
    YamlValue tree = config_to_yaml_value(c);
    // Writing emits every field, defaults too, in declaration order, unlike the embedded
    // documents, which begin with version and omit some keys.
    ASSERT_EQ(tree.entries().size(), 53u);
    EXPECT_EQ(tree.entries().front().key.text(), "num_pe");
    EXPECT_EQ(tree.entries().back().key.text(), "num_atu_entries");
    auto text_back = config_from_yaml_str(config_to_yaml_str(c));
    ASSERT_TRUE(text_back) << text_back.error().text();
    EXPECT_EQ(*text_back, c);
    auto tree_back = config_from_yaml_value(tree);
    ASSERT_TRUE(tree_back) << tree_back.error().text();
    EXPECT_EQ(*tree_back, c);
  }
  std::string text = config_to_yaml_str(s_config());
  EXPECT_TRUE(text.starts_with("num_pe: 8\nnum_registers: 64\nsize_dram: 17112760320\n")) << text;
  EXPECT_NE(text.find("\nversion:\n- 1\n- 0\n- 3\nvalid_length: 216\n"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("num_clusters: 1\nnum_chips: 1\nnum_atu_entries: 16\n")) << text;
}

TEST(ConfigYaml, ReadsTheValuesOfAListInDeclarationOrder) {
  const YamlValue mapping = config_to_yaml_value(s_config());
  std::vector<YamlValue> values;
  // Dropping the keys leaves position as the only link between value and field, so reordering the
  // members of Config changes what such a list means.
  for (const auto& e : mapping.entries()) values.push_back(e.value);
  auto full = config_from_yaml_value(YamlValue::sequence(values));
  ASSERT_TRUE(full) << full.error().text();
  EXPECT_EQ(*full, s_config());
  // The 42nd value is valid_length, the last required field; the eleven after it fall back to
  // defaults. Cutting one more below leaves a required field without a value, and the read fails.
  values.resize(42);
  auto required = config_from_yaml_str(base::emit_yaml(YamlValue::sequence(values)));
  ASSERT_TRUE(required) << required.error().text();
  EXPECT_EQ(required->max_dram_access_width, 32u);
  values.resize(41);
  EXPECT_EQ(read_error(base::emit_yaml(YamlValue::sequence(values))),
            "invalid length 41, expected struct Config with 53 elements");
}

TEST(ConfigYaml, DebugFormListsEveryFieldInOrder) {
  std::string one_line = base::debug_string(s_config());
  EXPECT_TRUE(one_line.starts_with("Config { num_pe: 8, num_registers: 64, size_dram: 17112760320, ")) << one_line;
  EXPECT_NE(one_line.find(", max_dram_bandwidth_per_pe: 256, version: [1, 0, 3], valid_length: 216, "),
            std::string::npos);
  EXPECT_TRUE(one_line.ends_with("num_clusters: 1, num_chips: 1, num_atu_entries: 16 }")) << one_line;
  // The alternate form puts each field on its own line with four spaces per level and a comma
  // after the last entry, also inside the version list.
  std::string pretty = base::debug_string_alt(s_config());
  EXPECT_TRUE(pretty.starts_with("Config {\n    num_pe: 8,\n    num_registers: 64,\n")) << pretty;
  EXPECT_NE(pretty.find("\n    version: [\n        1,\n        0,\n        3,\n    ],\n"), std::string::npos) << pretty;
  EXPECT_TRUE(pretty.ends_with("    num_atu_entries: 16,\n}")) << pretty;
}

}  // namespace
}  // namespace npu::config
