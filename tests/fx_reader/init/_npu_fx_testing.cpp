// The interpreter's entry of the test module _npu_fx_testing.
#include <Python.h>

extern "C" PyObject* npu_fx_testing_init(void);

PyMODINIT_FUNC PyInit__npu_fx_testing(void) { return npu_fx_testing_init(); }
