"""Stand-in of the maker's cache-key function, for the tests only.

`hash_compilation` records each call's positional and keyword arguments in
`calls` and answers a deterministic hex text made from them. `mode` switches
its answer: "text" (the default), "number" (returns the int 42) or "raise"
(raises `error`, one exception object).
"""

import hashlib

calls = []
mode = "text"
error = RuntimeError("hash_compilation failed on purpose")


def _describe(value):
    code = getattr(value, "code", None)
    return code if isinstance(code, str) else repr(value)


def hash_compilation(*args, **kwargs):
    calls.append((args, kwargs))
    if mode == "raise":
        raise error
    if mode == "number":
        return 42
    digest = hashlib.sha256()
    for value in args:
        digest.update(_describe(value).encode("utf-8", "surrogatepass"))
        digest.update(b"\0")
    return digest.hexdigest()
