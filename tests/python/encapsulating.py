"""A model object for the compiled-graph roads: what `encapsulate` gives."""


class Giving:
    """An object whose `encapsulate` returns `value` (or raises it)."""

    def __init__(self, value):
        self.value = value

    def encapsulate(self):
        if isinstance(self.value, BaseException):
            raise self.value
        return self.value
