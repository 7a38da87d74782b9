// The interpreter's entry of the test module _npu_testing_flaky.
#include <Python.h>

extern "C" PyObject* npu_testing_flaky_init(void);

PyMODINIT_FUNC PyInit__npu_testing_flaky(void) { return npu_testing_flaky_init(); }
