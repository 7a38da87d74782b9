// Host values read under the interpreter lock.
#include "npu/importer_py/host_values.hpp"

#include "npu/base/debug.hpp"
#include "npu/fx_reader/reader.hpp"
#include "npu/importer/value_text.hpp"
#include "npu/pyboundary/exception.hpp"

namespace npu::importer {

namespace {

// Takes the interpreter lock for the extraction only.
class Lock {
 public:
  Lock() : state_(PyGILState_Ensure()) {}
  ~Lock() { PyGILState_Release(state_); }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

 private:
  PyGILState_STATE state_;
};

base::Result<const fx::arg::Value*> value_of(const fx::Argument& argument) {
  const auto* value = argument.get_if<fx::arg::Value>();
  if (value == nullptr) NPU_BAIL("Argument {} is not Py value", base::debug_string(argument));
  return value;
}

// The str's text, or none when the object is not a str.
base::Result<std::optional<std::string>> str_text(PyObject* object) {
  if (!PyUnicode_Check(object)) return std::nullopt;
  Py_ssize_t length = 0;
  const char* data = PyUnicode_AsUTF8AndSize(object, &length);
  if (data == nullptr) return base::Unexpected(pyboundary::fetch_error());
  return std::string(data, static_cast<std::size_t>(length));
}

base::Result<std::optional<std::string>> value_text(const fx::ObjectHandle& handle) {
  Lock lock;
  return str_text(handle.get());
}

std::string value_type_name(const fx::ObjectHandle& handle) {
  Lock lock;
  return Py_TYPE(handle.get())->tp_name;
}

std::optional<fx::TextMap<fx::ObjectHandle>> node_meta(const fx::Node& node) {
  Lock lock;
  auto meta = fx_reader::extract_node_meta(node.origin.get());
  if (!meta) return std::nullopt;  // the failure was fetched into the report, which is dropped
  return std::move(*meta);
}

}  // namespace

base::Result<std::string> host_text(const fx::Argument& argument) {
  const auto* value = NPU_TRY(value_of(argument));
  Lock lock;
  PyObject* object = value->value.get();
  auto text = str_text(object);
  if (!text) NPU_BAIL("can't extract value from {} : {}", base::debug_string(argument), text.error().message());
  if (!*text)
    NPU_BAIL("can't extract value from {} : '{}' object cannot be converted to 'PyString'",
             base::debug_string(argument), Py_TYPE(object)->tp_name);
  return std::move(**text);
}

base::Result<std::optional<std::string>> host_optional_text(const fx::Argument& argument) {
  const auto* value = NPU_TRY(value_of(argument));
  {
    Lock lock;
    if (value->value.get() == Py_None) return std::nullopt;
  }
  return std::optional(NPU_TRY(host_text(argument)));
}

void install_host_value_readers() {
  set_value_text_reader(&value_text);
  set_value_type_reader(&value_type_name);
  set_node_meta_reader(&node_meta);
}

}  // namespace npu::importer
