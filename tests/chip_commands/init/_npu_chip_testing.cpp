// The interpreter's entry of the test module _npu_chip_testing.
#include <Python.h>

extern "C" PyObject* npu_chip_testing_init(void);

PyMODINIT_FUNC PyInit__npu_chip_testing(void) { return npu_chip_testing_init(); }
