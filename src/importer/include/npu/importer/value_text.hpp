// The hooks through which the host side lets the import read a `Value`
// argument (an opaque Python object): the text of one holding a str, for the
// argument readers, and the name of its type, for messages.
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

}  // namespace npu::importer
