"""The pixels of a raw PNM image (what dsunras writes) as RGB bytes, for the
tests that compare another program's pixels with dsunras's."""


def _fields(data, count):
    fields, at = [], 2
    while len(fields) < count:
        while data[at:at + 1].isspace():
            at += 1
        if data[at:at + 1] == b"#":
            at = data.index(b"\n", at)
            continue
        start = at
        while not data[at:at + 1].isspace():
            at += 1
        fields.append(int(data[start:at]))
    return fields, at + 1


def rgb_of_pnm(data):
    """(width, height, RGB bytes) of a raw PBM, PGM or PPM image of maxval 255 or less."""
    kind = data[:2]
    if kind == b"P4":
        (w, h), at = _fields(data, 2)
        row = (w + 7) // 8
        out = bytearray()
        for y in range(h):
            for x in range(w):
                v = 0 if data[at + y * row + x // 8] & (0x80 >> (x % 8)) else 255
                out += bytes((v, v, v))
        return w, h, bytes(out)
    (w, h, maxval), at = _fields(data, 3)
    assert maxval <= 255, "rasterfiles hold 8-bit samples"
    body = data[at:]
    if kind == b"P5":
        return w, h, bytes(v for g in body[:w * h] for v in (g, g, g))
    assert kind == b"P6"
    return w, h, bytes(body[:w * h * 3])
