"""The C interface from Python through ctypes, with no build step of its own: loads the library,
adds records (one with a NUL byte), reads the page and walks the data.

Usage: check_ctypes.py PATH-TO-LIBKIVDIAGNOSTICS [EXPECTED-VERSION]
"""
import ctypes
import sys

OK, TIMED_OUT = 0, 4


class Text(ctypes.Structure):
    # A plain address, not c_char_p, which would stop at the first NUL byte.
    _fields_ = [("data", ctypes.c_void_p), ("size", ctypes.c_size_t)]

    @classmethod
    def of(cls, data: bytes, keep: list) -> "Text":
        """A text over a copy of data, which lives as long as the list keep."""
        buffer = ctypes.create_string_buffer(data, len(data))
        keep.append(buffer)
        return cls(ctypes.addressof(buffer), len(data))

    def bytes(self) -> bytes:
        return ctypes.string_at(self.data, self.size) if self.size else b""


class Record(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("section", ctypes.c_int), ("format", ctypes.c_uint),
                ("name", Text), ("value", Text), ("task", Text), ("cred", Text)]


Visitor = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.POINTER(Record))


def load(path: str) -> ctypes.CDLL:
    lib = ctypes.CDLL(path)
    lib.kivdiagnostics_initialise.restype = ctypes.c_int
    lib.kivdiagnostics_add_record.argtypes = [ctypes.POINTER(Record)]
    lib.kivdiagnostics_get_html.argtypes = [ctypes.c_int, ctypes.POINTER(ctypes.c_void_p),
                                            ctypes.POINTER(ctypes.c_size_t)]
    lib.kivdiagnostics_get_data.argtypes = [Visitor, ctypes.c_void_p,
                                            ctypes.POINTER(ctypes.c_int)]
    lib.kivdiagnostics_wait_for_pending_records.argtypes = [ctypes.c_uint]
    lib.kivdiagnostics_free.argtypes = [ctypes.c_void_p]
    lib.kivdiagnostics_free.restype = None
    lib.kivdiagnostics_version.restype = ctypes.c_char_p
    return lib


def page(lib: ctypes.CDLL) -> bytes:
    memory, size = ctypes.c_void_p(), ctypes.c_size_t()
    assert lib.kivdiagnostics_get_html(0, ctypes.byref(memory), ctypes.byref(size)) == OK
    try:
        return ctypes.string_at(memory, size.value)
    finally:
        lib.kivdiagnostics_free(memory)


def data(lib: ctypes.CDLL) -> tuple:
    seen = []

    def visit(_context, record):
        r = record.contents
        seen.append((r.section, r.type, r.name.bytes(), r.value.bytes()))
        return 0

    has_data = ctypes.c_int(-1)
    assert lib.kivdiagnostics_get_data(Visitor(visit), None, ctypes.byref(has_data)) == OK
    return has_data.value, seen


def main() -> int:
    lib = load(sys.argv[1])
    version = lib.kivdiagnostics_version().decode("ascii")
    if len(sys.argv) > 2:
        assert version == sys.argv[2], (version, sys.argv[2])
    assert page(lib) == b"", "a page before initialise"
    assert lib.kivdiagnostics_initialise() == OK
    for section, kind, name, value in [(9, 1, b"proxy <auto>", b"pac.example.com"),
                                       (0, 0, b"zero\0byte", b"kept"),
                                       (0, 2, b"alpha", b"first in its section")]:
        keep = []
        record = Record(kind, section, 0, Text.of(name, keep), Text.of(value, keep),
                        Text.of(b"", keep), Text.of(b"", keep))
        assert lib.kivdiagnostics_add_record(ctypes.byref(record)) == OK
    assert lib.kivdiagnostics_wait_for_pending_records(60000) == OK
    has_data, seen = data(lib)
    assert has_data == 1, has_data
    assert seen == [(0, 2, b"alpha", b"first in its section"), (0, 0, b"zero\0byte", b"kept"),
                    (9, 1, b"proxy &lt;auto&gt;", b"pac.example.com")], seen
    html = page(lib)
    assert b"proxy &lt;auto&gt;" in html and b"zero\0byte" in html, html[:200]
    assert data(lib) == (0, []), "data after a page build"
    print("ctypes: library", version, "initialised, stored", len(seen), "records, page of",
          len(html), "bytes")
    return 0


if __name__ == "__main__":
    sys.exit(main())
