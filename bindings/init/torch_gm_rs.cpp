// The interpreter's entry of torch_gm_rs; the module lives in the shared
// Python library.
#include <Python.h>

extern "C" PyObject* npu_torch_gm_rs_init(void);

PyMODINIT_FUNC PyInit_torch_gm_rs(void) { return npu_torch_gm_rs_init(); }
