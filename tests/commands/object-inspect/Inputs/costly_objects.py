#!/usr/bin/env python3
"""Writes objects whose tables share bytes, to show that reading them costs
time and memory in proportion to the file, and a control of the same size and
the same number of entries that shares nothing.

    costly_objects.py KIND SIZE OUTPUT [--control]

SIZE is the file size in bytes, roughly (within a tenth); an object and its
control always come out the same size. KIND is one of:

  shared-relocations   relocation sections that all hold the same entries
                       (control: each section holds entries of its own)
  shared-section-name  empty sections that all name one long string
                       (control: each names a short name of its own)
  shared-symbol-name   local section symbols that all name one long string
                       (control: each names a short name of its own)
  suffix-symbol-names  undefined symbols, each naming a later suffix of one
                       long string that is not UTF-8 (control: each names a
                       short valid name of its own)
"""
import argparse
import struct
import sys

SHT_PROGBITS, SHT_SYMTAB, SHT_STRTAB, SHT_REL = 1, 2, 3, 9
STB_LOCAL, STB_GLOBAL = 0, 1
STT_SECTION = 3
EHDR_SIZE, SHDR_SIZE, SYM_SIZE, REL_SIZE = 52, 40, 16, 8
LONG_NAME = 65536


class Section:
    def __init__(self, name, type, data=b"", link=0, info=0, entsize=0, align=1, share=None):
        self.name, self.type, self.data = name, type, data
        self.link, self.info, self.entsize, self.align = link, info, entsize, align
        # (other section, start, size): the header points into the other
        # section's contents instead of at contents of its own.
        self.share = share
        self.offset = 0


def write_object(path, sections):
    """sections: headers 1.. in order; the last one is the name table."""
    out = bytearray(EHDR_SIZE)
    for section in sections:
        out += b"\0" * (-len(out) % 4)
        section.offset = len(out)
        out += section.data
    out += b"\0" * (-len(out) % 4)
    shoff = len(out)
    out += b"\0" * SHDR_SIZE
    for section in sections:
        offset, size = section.offset, len(section.data)
        if section.share:
            other, start, size = section.share
            offset = other.offset + start
        out += struct.pack("<10I", section.name, section.type, 0, 0, offset, size, section.link, section.info,
                           section.align, section.entsize)
    # Counts and indices that do not fit the header go to header 0.
    count, names = len(sections) + 1, len(sections)
    ident = b"\x7fELF\x01\x01\x01" + b"\0" * 9
    out[:EHDR_SIZE] = ident + struct.pack("<HHIIIIIHHHHHH", 1, 0xF8, 1, 0, 0, shoff, 0, EHDR_SIZE, 0, 0,
                                          SHDR_SIZE, count if count < 0xFF00 else 0,
                                          names if names < 0xFF00 else 0xFFFF)
    if count >= 0xFF00:
        struct.pack_into("<I", out, shoff + 20, count)
    if names >= 0xFF00:
        struct.pack_into("<I", out, shoff + 24, names)
    with open(path, "wb") as f:
        f.write(out)


class Names:
    """A string table; offset 0 is the empty name."""

    def __init__(self):
        self.data = bytearray(b"\0")

    def add(self, text):
        offset = len(self.data)
        self.data += text + b"\0"
        return offset


def same_size(hostile, control, use_control):
    """Pads both string tables to the larger, returns the one wanted."""
    size = max(len(hostile.data), len(control.data))
    for names in (hostile, control):
        names.data += b"\0" * (size - len(names.data))
    return control if use_control else hostile


def symbols(entries):
    """entries: (name offset, info, shndx) after the null symbol."""
    return b"\0" * SYM_SIZE + b"".join(struct.pack("<IIIBBH", name, 0, 0, info, 0, shndx)
                                         for name, info, shndx in entries)


def shared_relocations(size, control):
    # n sections of n entries each when shared: the file is 48n bytes, and a
    # reader that decodes every section decodes n * n entries.
    n = max(1, (size - 200) // (SHDR_SIZE + REL_SIZE))
    names = Names()
    text_name, rel_name, symtab_name, strtab_name, shstrtab_name = (
        names.add(s) for s in (b".text", b".rel.text", b".symtab", b".strtab", b".shstrtab"))
    entries = b"".join(struct.pack("<II", 4 * k, k % 256) for k in range(n))
    text = Section(text_name, SHT_PROGBITS, b"\0" * 4, align=4)
    symtab = Section(symtab_name, SHT_SYMTAB, symbols([]), link=3, info=1, entsize=SYM_SIZE, align=4)
    strtab = Section(strtab_name, SHT_STRTAB, b"\0")
    block = Section(rel_name, SHT_REL, entries, link=2, info=1, entsize=REL_SIZE, align=4)
    if control:
        block.share = (block, 0, REL_SIZE)
    sections = [text, symtab, strtab, block]
    for k in range(1, n):
        share = (block, REL_SIZE * k, REL_SIZE) if control else (block, 0, len(entries))
        sections.append(Section(rel_name, SHT_REL, link=2, info=1, entsize=REL_SIZE, align=4, share=share))
    sections.append(Section(shstrtab_name, SHT_STRTAB, bytes(names.data)))
    return sections


def shared_section_name(size, control):
    n = max(1, (size - 100 - LONG_NAME) // SHDR_SIZE)
    hostile_names, control_names = Names(), Names()
    long_name = hostile_names.add(b"a" * LONG_NAME)
    own = [control_names.add(b"s%x" % k) for k in range(n)]
    offsets = own if control else [long_name] * n
    names = same_size(hostile_names, control_names, control)
    shstrtab_name = names.add(b".shstrtab")
    sections = [Section(offset, SHT_PROGBITS) for offset in offsets]
    sections.append(Section(shstrtab_name, SHT_STRTAB, bytes(names.data)))
    return sections


def symbol_sections(entries, strings):
    names = Names()
    symtab_name, strtab_name, shstrtab_name = names.add(b".symtab"), names.add(b".strtab"), names.add(b".shstrtab")
    return [
        Section(symtab_name, SHT_SYMTAB, symbols(entries), link=2, info=len(entries) + 1, entsize=SYM_SIZE, align=4),
        Section(strtab_name, SHT_STRTAB, bytes(strings.data)),
        Section(shstrtab_name, SHT_STRTAB, bytes(names.data)),
    ]


def shared_symbol_name(size, control):
    # Half the file is the long name, half the symbols naming it.
    n = max(1, (size - 200) // (2 * SYM_SIZE))
    local_section = STB_LOCAL << 4 | STT_SECTION
    hostile_names, control_names = Names(), Names()
    long_name = hostile_names.add(b"a" * (n * SYM_SIZE))
    own = [control_names.add(b"s%x" % k) for k in range(n)]
    offsets = own if control else [long_name] * n
    strings = same_size(hostile_names, control_names, control)
    return symbol_sections([(offset, local_section, 1) for offset in offsets], strings)


def suffix_symbol_names(size, control):
    # One symbol per suffix: a reader that walks each name walks n * n / 2
    # bytes. The byte before the NUL makes every suffix invalid UTF-8.
    n = max(1, (size - 200) // (SYM_SIZE + 7))
    global_notype = STB_GLOBAL << 4
    hostile_names, control_names = Names(), Names()
    start = hostile_names.add(b"a" * (n - 1) + b"\xff")
    own = [control_names.add(b"u%x" % k) for k in range(n)]
    offsets = own if control else [start + k for k in range(n)]
    strings = same_size(hostile_names, control_names, control)
    return symbol_sections([(offset, global_notype, 0) for offset in offsets], strings)


KINDS = {
    "shared-relocations": shared_relocations,
    "shared-section-name": shared_section_name,
    "shared-symbol-name": shared_symbol_name,
    "suffix-symbol-names": suffix_symbol_names,
}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("kind", choices=KINDS)
    parser.add_argument("size", type=int)
    parser.add_argument("output")
    parser.add_argument("--control", action="store_true")
    args = parser.parse_args()
    write_object(args.output, KINDS[args.kind](args.size, args.control))


if __name__ == "__main__":
    sys.exit(main())
