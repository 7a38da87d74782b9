// Reading host values (the `Value` arguments of FX nodes: opaque Python
// objects) under the interpreter lock.
//
// "Argument <debug form> is not Py value" for another variant; "can't extract
// value from <debug form> : <the host's error text>" when the object is not
// of the type.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "npu/base/error.hpp"
#include "npu/fx/gm.hpp"

namespace npu::importer {

base::Result<std::string> host_text(const fx::Argument& argument);
// No text for the host's None.
base::Result<std::optional<std::string>> host_optional_text(const fx::Argument& argument);

// Lets the argument readers read a `Value` holding a str as text (the
// "String" conversion), messages name a `Value`'s type and name a node read
// without its meta entries as a full read names it; installed once per
// process, idempotent.
void install_host_value_readers();

}  // namespace npu::importer
