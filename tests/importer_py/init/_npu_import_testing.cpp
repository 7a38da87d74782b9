// The interpreter's entry of the test module _npu_import_testing.
#include <Python.h>

extern "C" PyObject* npu_import_testing_init(void);

PyMODINIT_FUNC PyInit__npu_import_testing(void) { return npu_import_testing_init(); }
