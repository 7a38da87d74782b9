// The interpreter's entry of native_compiler; the module lives in the shared
// Python library.
#include <Python.h>

extern "C" PyObject* npu_native_compiler_init(void);

PyMODINIT_FUNC PyInit_native_compiler(void) { return npu_native_compiler_init(); }
