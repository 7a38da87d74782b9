"""Stand-in of the maker's torch extension package, for the tests only.

`trace_module` and `preprocess` turn a model into a GraphModule with make_fx
and record every call in `calls`: the function's name, the arguments as
given (the same objects), the keyword arguments and the GraphModule made.
"""

from torch.fx.experimental.proxy_tensor import make_fx

calls = []


class Call:
    def __init__(self, name, args, kwargs, result):
        self.name = name
        self.args = args
        self.kwargs = kwargs
        self.result = result


def trace_module(model, input_args, input_kwargs, **kwargs):
    result = make_fx(model)(*input_args, **input_kwargs)
    calls.append(Call("trace_module", (model, input_args, input_kwargs), kwargs, result))
    return result


def preprocess(model, input_args, **kwargs):
    result = make_fx(model)(*input_args)
    calls.append(Call("preprocess", (model, input_args), kwargs, result))
    return result
