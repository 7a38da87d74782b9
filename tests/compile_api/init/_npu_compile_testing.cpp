// The interpreter's entry of the test module _npu_compile_testing.
#include <Python.h>

extern "C" PyObject* npu_compile_testing_init(void);

PyMODINIT_FUNC PyInit__npu_compile_testing(void) { return npu_compile_testing_init(); }
