// The hook through which the host side lets the argument readers read a
// `Value` argument (an opaque Python object) holding a str as text.
#pragma once

#include <optional>
#include <string>

#include "npu/base/error.hpp"
#include "npu/fx/object_handle.hpp"

namespace npu::importer {

// The str the object holds, none for any other object, or the host's failure.
using ValueTextReader = base::Result<std::optional<std::string>> (*)(const fx::ObjectHandle& value);
void set_value_text_reader(ValueTextReader reader) noexcept;

}  // namespace npu::importer
