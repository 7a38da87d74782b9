// The interpreter's entry of the test module _npu_testing.
#include <Python.h>

extern "C" PyObject* npu_testing_init(void);

PyMODINIT_FUNC PyInit__npu_testing(void) { return npu_testing_init(); }
