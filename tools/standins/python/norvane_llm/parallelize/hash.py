"""Stand-in of the maker's cache-key function, for the tests only.

`hash_compilation` records each call's positional and keyword arguments in
`calls` and answers a hex text made from their content, never from object
identities: a GraphModule counts by its `code` and the tensors its graph
reads as attributes, a tensor by its dtype, shape and bytes, containers by
their items. So every call that traces the same model anew gets the same key,
and a changed weight gives another. The digest is XXH3 (128 bits): it reads
each tensor's bytes once, in place, at about the speed of memory, so a model's
weights cost no more than one pass over them.
`mode` switches its answer: "text" (the default), "fixed" (`fixed_key`),
"number" (returns the int 42) or "raise" (raises `error`, one exception
object).
"""

import xxhash

calls = []
mode = "text"
fixed_key = "0" * 64
error = RuntimeError("hash_compilation failed on purpose")


def _feed(digest, value):
    code = getattr(value, "code", None)
    graph = getattr(value, "graph", None)
    if isinstance(code, str) and graph is not None:
        digest.update(b"gm\0" + code.encode("utf-8", "surrogatepass"))
        for node in graph.nodes:
            if node.op == "get_attr":
                digest.update(node.target.encode("utf-8", "surrogatepass") + b"\0")
                _feed(digest, _attribute(value, node.target))
        return
    if type(value).__name__ in ("Tensor", "Parameter") and hasattr(value, "detach"):
        import torch

        # A view of the bytes, no copy (but for a tensor off the CPU or not contiguous).
        tensor = value.detach().cpu().contiguous()
        digest.update(f"tensor\0{tensor.dtype}\0{tuple(tensor.shape)}\0".encode())
        digest.update(tensor.reshape(-1).view(torch.uint8).numpy())
        return
    if isinstance(value, (list, tuple)):
        digest.update(f"{type(value).__name__}\0{len(value)}\0".encode())
        for item in value:
            _feed(digest, item)
        return
    if isinstance(value, dict):
        digest.update(f"dict\0{len(value)}\0".encode())
        for key, item in value.items():
            _feed(digest, key)
            _feed(digest, item)
        return
    digest.update(repr(value).encode("utf-8", "surrogatepass"))
    digest.update(b"\0")


def _attribute(module, target):
    value = module
    for part in target.split("."):
        value = getattr(value, part, None)
    return value


def hash_compilation(*args, **kwargs):
    calls.append((args, kwargs))
    if mode == "raise":
        raise error
    if mode == "number":
        return 42
    if mode == "fixed":
        return fixed_key
    digest = xxhash.xxh3_128()
    for value in args:
        _feed(digest, value)
    return digest.hexdigest()
