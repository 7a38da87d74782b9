// The interpreter's entry of the test module _npu_testing_peer.
#include <Python.h>

extern "C" PyObject* npu_testing_peer_init(void);

PyMODINIT_FUNC PyInit__npu_testing_peer(void) { return npu_testing_peer_init(); }
