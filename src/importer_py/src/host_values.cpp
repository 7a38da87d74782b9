// Host values read under the interpreter lock.
#include "npu/importer_py/host_values.hpp"

#include <cstdint>

#include "npu/base/debug.hpp"
#include "npu/base/panic.hpp"
#include "npu/fx_reader/reader.hpp"
#include "npu/importer/value_text.hpp"
#include "npu/pyboundary/exception.hpp"

namespace npu::importer {

namespace {

// Takes the interpreter lock for the extraction only.
class Lock {
 public:
  // PyGILState_Ensure also works on a thread that already holds the lock, so nested use is fine.
  // The saved state must go back on the same thread, which the scope takes care of.
  Lock() : state_(PyGILState_Ensure()) {}
  ~Lock() { PyGILState_Release(state_); }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

 private:
  PyGILState_STATE state_;
};

// The str's text, or none when the object is not a str.
base::Result<std::optional<std::string>> str_text(PyObject* object) {
  if (!PyUnicode_Check(object)) return std::nullopt;
  Py_ssize_t length = 0;
  const char* data = PyUnicode_AsUTF8AndSize(object, &length);
  // A str without a UTF-8 form, such as one holding a lone surrogate, fails here.
  if (data == nullptr) return base::Unexpected(pyboundary::fetch_error());
  // The bytes belong to the str object, so they are copied out; passing the length keeps embedded
  // zero bytes.
  return std::string(data, static_cast<std::size_t>(length));
}

base::Error not_converted(PyObject* object, std::string_view to) {
  return NPU_ERR("'{}' object cannot be converted to '{}'", Py_TYPE(object)->tp_name, to);
}

// The int as a signed 64-bit number; a larger int is out of range.
base::Result<long long> int_value(PyObject* object) {
  if (!PyLong_Check(object)) return base::Unexpected(not_converted(object, "PyLong"));
  int overflow = 0;
  long long value = PyLong_AsLongLongAndOverflow(object, &overflow);
  // -1 is also a valid value, so only a pending exception marks a failure. An int beyond 64 bits
  // gives -1 with overflow set and no exception, which the next line catches.
  if (value == -1 && PyErr_Occurred() != nullptr) return base::Unexpected(pyboundary::fetch_error());
  if (overflow != 0) NPU_BAIL("out of range integral type conversion attempted");
  return value;
}

base::Result<HostScalar> read_value(const fx::ObjectHandle& handle, HostWant want) {
  Lock lock;
  PyObject* object = handle.get();
  switch (want) {
    case HostWant::OptionalText:
      // None counts as absent only for OptionalText; under Text it fails as an object that is not
      // a str.
      if (object == Py_None) return HostScalar{};
      [[fallthrough]];
    case HostWant::Text: {
      auto text = NPU_TRY(str_text(object));
      if (!text) return base::Unexpected(not_converted(object, "PyString"));
      return HostScalar{std::move(*text)};
    }
    case HostWant::TextIfStr: {
      auto text = NPU_TRY(str_text(object));
      if (!text) return HostScalar{};
      return HostScalar{std::move(*text)};
    }
    case HostWant::U64: {
      if (!PyLong_Check(object)) return base::Unexpected(not_converted(object, "PyLong"));
      unsigned long long value = PyLong_AsUnsignedLongLong(object);
      // Negative ints and those from 2^64 up raise, while 2^64 - 1 equals the sentinel without
      // raising and is returned. The exception is cleared because the report replaces it, and a
      // pending one would disturb later Python calls.
      if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred() != nullptr) {
        PyErr_Clear();
        NPU_BAIL("out of range integral type conversion attempted");
      }
      return HostScalar{static_cast<std::uint64_t>(value)};
    }
    case HostWant::I32: {
      const long long value = NPU_TRY(int_value(object));
      // 2147483648 passes int_value but is refused here, one above INT32_MAX.
      if (value < INT32_MIN || value > INT32_MAX) NPU_BAIL("out of range integral type conversion attempted");
      return HostScalar{static_cast<std::int32_t>(value)};
    }
  }
  base::unreachable();
}

std::string value_type_name(const fx::ObjectHandle& handle) {
  Lock lock;
  return Py_TYPE(handle.get())->tp_name;
}

std::optional<fx::TextMap<fx::ObjectHandle>> node_meta(const fx::Node& node) {
  Lock lock;
  // Declared after the lock, meta is destroyed before the lock is released, so Python references
  // left in it are dropped while it is held.
  auto meta = fx_reader::extract_node_meta(node.origin.get());
  if (!meta) return std::nullopt;  // the failure was fetched into the report, which is dropped
  return std::move(*meta);
}

}  // namespace

void install_host_value_readers() {
  set_value_text_reader(&read_value);
  set_value_type_reader(&value_type_name);
  set_node_meta_reader(&node_meta);
}

}  // namespace npu::importer
