// The hooks through which the host side lets the import read a `Value`
// argument (an opaque Python object): its text or integer, for the argument
// readers and the custom importers, and the name of its type, for messages;
// and the meta entries of a node the import read without them, for messages.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "npu/base/error.hpp"
#include "npu/fx/gm.hpp"
#include "npu/fx/object_handle.hpp"

namespace npu::importer {

// What a Value is read as:
//   TextIfStr     the str's text, or nothing for any other object
//   Text          the str's text
//   OptionalText  nothing for the host's None, else as Text
//   U64, I32      the int, in that range
// An object that is not of the type, or an int out of the range, is the
// host's failure, its message the host's own text.
enum class HostWant : std::uint8_t { TextIfStr, Text, OptionalText, U64, I32 };
using HostScalar = std::variant<std::monostate, std::string, std::uint64_t, std::int32_t>;
using ValueTextReader = base::Result<HostScalar> (*)(const fx::ObjectHandle& value, HostWant want);
void set_value_text_reader(ValueTextReader reader) noexcept;

// The name of the object's type ("dict"); the handle is not empty.
using ValueTypeReader = std::string (*)(const fx::ObjectHandle& value);
void set_value_type_reader(ValueTypeReader reader) noexcept;
// The argument as a message names it: a `Value` as "a value of type 'dict'"
// through the type reader; any other argument, or a `Value` without a reader
// or with an empty handle, in its debug form.
std::string describe_argument(const fx::Argument& argument);

// The host-value readers of the custom importers, through the text reader:
// "Argument <debug form> is not Py value" for another variant, "can't
// extract value from <debug form> : <the host's text>" when the host fails.
base::Result<std::string> host_text(const fx::Argument& argument);
// No text for the host's None.
base::Result<std::optional<std::string>> host_optional_text(const fx::Argument& argument);
base::Result<std::uint64_t> host_u64(const fx::Argument& argument);
base::Result<std::int32_t> host_i32(const fx::Argument& argument);

// The meta entries of the node behind a record (its `origin`, not empty) as
// a full read keeps them, or none when they cannot be read.
using NodeMetaReader = std::optional<fx::TextMap<fx::ObjectHandle>> (*)(const fx::Node& node);
void set_node_meta_reader(NodeMetaReader reader) noexcept;
// The node as messages and events name it: its debug form as a full read
// gives it. A record without meta entries (the import reads the graph
// without them) has them read again through the meta reader; without a
// reader, an origin or an answer, the record's own debug form.
std::string describe_node(const fx::Node& node);

}  // namespace npu::importer
