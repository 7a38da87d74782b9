// Reading host values (the `Value` arguments of FX nodes: opaque Python
// objects) under the interpreter lock, for the import's readers
// (npu/importer/value_text.hpp). An object not of the type fails "'<type>'
// object cannot be converted to 'PyString'" ('PyLong' for an integer); an
// int outside the range "out of range integral type conversion attempted".
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "npu/base/error.hpp"
#include "npu/fx/gm.hpp"

namespace npu::importer {

// Lets the argument readers read a `Value` holding a str as text (the
// "String" conversion), the custom importers its text or integer, messages
// name a `Value`'s type and name a node read without its meta entries as a
// full read names it; installed once per process, idempotent.
void install_host_value_readers();

}  // namespace npu::importer
