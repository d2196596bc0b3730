"""The code pages agendadb knows, from Python's own codecs: bytes to text
and back, every byte a character (the bytes cp1252 leaves undefined stand
for the C1 control of the same number, as Windows maps them)."""

PAGES = ("437", "850", "866", "1252")


def _table(page):
    chars = []
    for b in range(256):
        try:
            chars.append(bytes([b]).decode("cp" + page))
        except UnicodeDecodeError:
            chars.append(chr(b))
    return chars


_TABLES = {page: _table(page) for page in PAGES}
_REVERSE = {page: {c: b for b, c in enumerate(t)} for page, t in _TABLES.items()}


def decode(data, page):
    """The text of `data` in code page `page` ("437"...)."""
    return "".join(_TABLES[page][b] for b in data)


def encode(text, page):
    """The bytes of `text` in code page `page`; KeyError for a character it lacks."""
    return bytes(_REVERSE[page][c] for c in text)
