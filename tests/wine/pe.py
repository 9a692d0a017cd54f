"""Reads what the Win32 checks need from a PE image: its resources."""
import struct


def _u16(data, offset):
    return struct.unpack_from("<H", data, offset)[0]


def _u32(data, offset):
    return struct.unpack_from("<I", data, offset)[0]


def resources(data):
    """Every resource of a PE32 image as (type, name, language, bytes).

    Type and name are ints for ordinals and upper-case strings for names.
    """
    pe = _u32(data, 0x3C)
    if data[pe:pe + 4] != b"PE\0\0":
        raise ValueError("not a PE image")
    coff = pe + 4
    section_count = _u16(data, coff + 2)
    optional_size = _u16(data, coff + 16)
    optional = coff + 20
    if _u16(data, optional) != 0x10B:
        raise ValueError("not PE32")
    rsrc_rva = _u32(data, optional + 96 + 2 * 8)
    if rsrc_rva == 0:
        return []
    sections = []
    for i in range(section_count):
        s = optional + optional_size + 40 * i
        virtual_size, virtual_address, raw_size, raw_offset = struct.unpack_from("<IIII", data, s + 8)
        sections.append((virtual_address, max(virtual_size, raw_size), raw_offset))

    def offset_of(rva):
        for address, size, raw in sections:
            if address <= rva < address + size:
                return raw + rva - address
        raise ValueError("RVA 0x%x outside every section" % rva)

    base = offset_of(rsrc_rva)

    def label(value):
        if value & 0x80000000:
            at = base + (value & 0x7FFFFFFF)
            length = _u16(data, at)
            return data[at + 2:at + 2 + 2 * length].decode("utf-16-le").upper()
        return value

    found = []

    def walk(directory, path):
        named, numbered = _u16(data, base + directory + 12), _u16(data, base + directory + 14)
        for i in range(named + numbered):
            entry = base + directory + 16 + 8 * i
            key, target = _u32(data, entry), _u32(data, entry + 4)
            here = path + [label(key)]
            if target & 0x80000000:
                walk(target & 0x7FFFFFFF, here)
            else:
                rva, size = _u32(data, base + target), _u32(data, base + target + 4)
                start = offset_of(rva)
                found.append(tuple(here) + (bytes(data[start:start + size]),))

    walk(0, [])
    return found
