// The hooks through which the host side lets the import read a `Value`
// argument (an opaque Python object): the text of one holding a str, for the
// argument readers, and the name of its type, for messages; and the meta
// entries of a node the import read without them, for messages.
#pragma once

#include <optional>
#include <string>

#include "npu/base/error.hpp"
#include "npu/fx/gm.hpp"
#include "npu/fx/object_handle.hpp"

namespace npu::importer {

// The str the object holds, none for any other object, or the host's failure.
using ValueTextReader = base::Result<std::optional<std::string>> (*)(const fx::ObjectHandle& value);
void set_value_text_reader(ValueTextReader reader) noexcept;

// The name of the object's type ("dict"); the handle is not empty.
using ValueTypeReader = std::string (*)(const fx::ObjectHandle& value);
void set_value_type_reader(ValueTypeReader reader) noexcept;
// The argument as a message names it: a `Value` as "a value of type 'dict'"
// through the type reader; any other argument, or a `Value` without a reader
// or with an empty handle, in its debug form.
std::string describe_argument(const fx::Argument& argument);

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
