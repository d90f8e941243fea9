#!/usr/bin/env python3
"""Writes links whose objects are built to make a linker do more than their
size suggests, and a control of the same size that shares nothing, to show
that linking them costs time and memory in proportion to the input.

    costly_links.py KIND COUNT OUTPUT

writes the objects of a link to OUTPUT/hostile and those of its control to
OUTPUT/control, as o000000.o, o000001.o, ... so that a shell glob names them
in link order, and the image that linking either at --base 0 gives to
OUTPUT/image.expected. A link and its control come out the same size in all
(the last object of the smaller one is padded at its end). The entry symbol
is main, and every section placed is code made of 4-byte words; with --base 0
(512 KiB of region) a link places up to 131072 words. KIND is one of:

  many-objects         COUNT objects of one word each; the word of object i
                       holds the address of object i + 1's word, through an
                       undefined symbol (control: one object of COUNT words
                       in sections of their own, each relocated against the
                       next one's symbol)
  relocation-chain     COUNT one-word sections in one object, section i
                       relocated against section i + 1, so reaching the last
                       takes COUNT steps (control: the first section's
                       relocations patch every word with the address of the
                       next)
  shared-undefined     one section of COUNT words, every one relocated
                       against one undefined symbol with a name of 4 MiB,
                       which a second object defines with its own copy of
                       the name (control: each word against an undefined
                       symbol of its own with a short name, all defined in
                       the second object)
  suffix-definitions   COUNT global definitions, each named by the next
                       suffix of one string of COUNT bytes: the names add up
                       to COUNT * COUNT / 2 bytes (control: each named by a
                       short name of its own; its image is one zero word)
  duplicate-definitions
                       COUNT global definitions all naming one string
                       (control: each named by a short name of its own;
                       its image is one zero word)
  shared-contents      as relocation-chain, but the section headers all point
                       at the same 4 bytes of the file (control: each section
                       has bytes of its own)
"""
import argparse
import os
import struct
import sys

SHT_PROGBITS, SHT_SYMTAB, SHT_STRTAB, SHT_REL, SHT_SYMTAB_SHNDX = 1, 2, 3, 9, 18
SHF_ALLOC, SHF_EXECINSTR = 0x2, 0x4
CODE = SHF_ALLOC | SHF_EXECINSTR
STB_LOCAL, STB_GLOBAL = 0, 1
STT_NOTYPE, STT_FUNC, STT_SECTION = 0, 2, 3
SHN_UNDEF, SHN_LORESERVE, SHN_XINDEX = 0, 0xFF00, 0xFFFF
EHDR_SIZE, SHDR_SIZE, SYM_SIZE, REL_SIZE = 52, 40, 16, 8
R_WORD = 4  # the 32-bit data relocation
LONG_NAME = 4 << 20


class Names:
    """A string table; offset 0 is the empty name."""

    def __init__(self):
        self.data = bytearray(b"\0")

    def add(self, text):
        offset = len(self.data)
        self.data += text + b"\0"
        return offset


class Section:
    __slots__ = ("name", "type", "flags", "data", "link", "info", "align", "entsize", "share", "offset")

    def __init__(self, name, type, flags=0, data=b"", link=0, info=0, align=1, entsize=0, share=None):
        self.name, self.type, self.flags, self.data = name, type, flags, data
        self.link, self.info, self.align, self.entsize = link, info, align, entsize
        # (other section index, start, size): the header points into another
        # section's contents instead of at contents of its own.
        self.share = share
        self.offset = 0


class Object:
    """Sections 1-3 are the symbol table, its names and its extended section
    indices; the section-name table comes last."""

    SYMTAB, STRTAB = 1, 2

    def __init__(self):
        self.shstrtab = Names()
        self.strtab = Names()
        self.sections = [None, None, None]
        self.symbols = []  # (name offset, st_info, section index)
        self.section_names = {}

    def section_name(self, text):
        if text not in self.section_names:
            self.section_names[text] = self.shstrtab.add(text)
        return self.section_names[text]

    def add_section(self, name, type, **fields):
        self.sections.append(Section(self.section_name(name), type, **fields))
        return len(self.sections)

    def code(self, data=b"\0" * 4, share=None):
        if share:
            data = b""
        return self.add_section(b".text", SHT_PROGBITS, flags=CODE, data=data, align=4, share=share)

    def relocations(self, target, entries):
        """entries: (offset, symbol index) of word relocations."""
        data = b"".join(struct.pack("<II", offset, symbol << 8 | R_WORD) for offset, symbol in entries)
        return self.add_section(b".rel.text", SHT_REL, data=data, link=self.SYMTAB, info=target, align=4,
                                entsize=REL_SIZE)

    def symbol(self, name, info, section):
        """name: bytes, or an offset into the symbol names. Returns its index."""
        offset = self.strtab.add(name) if isinstance(name, bytes) else name
        self.symbols.append((offset, info, section))
        return len(self.symbols)

    def encode(self):
        symbols, indices = [b"\0" * SYM_SIZE], [b"\0" * 4]
        locals_ = 1
        for name, info, section in self.symbols:
            shndx = section if section < SHN_LORESERVE else SHN_XINDEX
            symbols.append(struct.pack("<IIIBBH", name, 0, 0, info, 0, shndx))
            indices.append(struct.pack("<I", section))
            if info >> 4 == STB_LOCAL:
                locals_ = len(symbols)
        self.sections[0] = Section(self.section_name(b".symtab"), SHT_SYMTAB, data=b"".join(symbols),
                                   link=self.STRTAB, info=locals_, align=4, entsize=SYM_SIZE)
        self.sections[1] = Section(self.section_name(b".strtab"), SHT_STRTAB, data=bytes(self.strtab.data))
        self.sections[2] = Section(self.section_name(b".symtab_shndx"), SHT_SYMTAB_SHNDX, data=b"".join(indices),
                                   link=self.SYMTAB, align=4, entsize=4)
        names_name = self.section_name(b".shstrtab")
        sections = self.sections + [Section(names_name, SHT_STRTAB, data=bytes(self.shstrtab.data))]

        out = bytearray(EHDR_SIZE)
        for section in sections:
            out += b"\0" * (-len(out) % 4)
            section.offset = len(out)
            out += section.data
        out += b"\0" * (-len(out) % 4)
        shoff = len(out)
        headers = [b"\0" * SHDR_SIZE]
        for section in sections:
            offset, length = section.offset, len(section.data)
            if section.share:
                other, start, length = section.share
                offset = sections[other - 1].offset + start
            headers.append(struct.pack("<10I", section.name, section.type, section.flags, 0, offset, length,
                                       section.link, section.info, section.align, section.entsize))
        out += b"".join(headers)
        # Counts and indices that do not fit the header go to header 0.
        count, names = len(sections) + 1, len(sections)
        ident = b"\x7fELF\x01\x01\x01" + b"\0" * 9
        out[:EHDR_SIZE] = ident + struct.pack("<HHIIIIIHHHHHH", 1, 0xF8, 1, 0, 0, shoff, 0, EHDR_SIZE, 0, 0,
                                              SHDR_SIZE, count if count < SHN_LORESERVE else 0,
                                              names if names < SHN_LORESERVE else SHN_XINDEX)
        if count >= SHN_LORESERVE:
            struct.pack_into("<I", out, shoff + 20, count)
        if names >= SHN_LORESERVE:
            struct.pack_into("<I", out, shoff + 24, names)
        return out


GLOBAL_FUNC = STB_GLOBAL << 4 | STT_FUNC
GLOBAL_NOTYPE = STB_GLOBAL << 4 | STT_NOTYPE
LOCAL_SECTION = STB_LOCAL << 4 | STT_SECTION


def function_name(i):
    return b"main" if i == 0 else b"f%x" % i


def many_objects(n, control):
    if control:
        obj = Object()
        words = [obj.code() for _ in range(n)]
        symbols = [obj.symbol(function_name(i), GLOBAL_FUNC, words[i]) for i in range(n)]
        for i in range(n - 1):
            obj.relocations(words[i], [(0, symbols[i + 1])])
        return [obj]
    objects = []
    for i in range(n):
        obj = Object()
        word = obj.code()
        obj.symbol(function_name(i), GLOBAL_FUNC, word)
        if i + 1 < n:
            obj.relocations(word, [(0, obj.symbol(function_name(i + 1), GLOBAL_NOTYPE, SHN_UNDEF))])
        objects.append(obj)
    return objects


def word_chain(n, shared):
    """n words, word i relocated against word i + 1's section symbol; with
    shared, every word's header points at the first word's bytes."""
    obj = Object()
    first = obj.code()
    words = [first] + [obj.code(share=(first, 0, 4) if shared else None) for _ in range(n - 1)]
    sections = [obj.symbol(0, LOCAL_SECTION, word) for word in words]
    obj.symbol(b"main", GLOBAL_FUNC, first)
    for i in range(n - 1):
        obj.relocations(words[i], [(0, sections[i + 1])])
    return obj


def relocation_chain(n, control):
    if not control:
        return [word_chain(n, shared=False)]
    obj = Object()
    words = [obj.code() for _ in range(n)]
    sections = [obj.symbol(0, LOCAL_SECTION, word) for word in words]
    obj.symbol(b"main", GLOBAL_FUNC, words[0])
    # Entries of word 0 patch the words after it: a relocation may reach
    # past its own section as long as it stays inside the image.
    obj.relocations(words[0], [(4 * k, sections[k + 1]) for k in range(n - 1)])
    # As many relocation section headers as the chain has, left empty.
    for i in range(1, n - 1):
        obj.relocations(words[i], [])
    return [obj]


def shared_contents(n, control):
    return [word_chain(n, shared=not control)]


def shared_undefined(n, control):
    # n words of the user all hold the address of the definer's word, the
    # word after them.
    user, definer = Object(), Object()
    text = user.code(data=b"\0" * (4 * n))
    user.symbol(b"main", GLOBAL_FUNC, text)
    word = definer.code()
    if control:
        names = [b"u%x" % k for k in range(n)]
    else:
        names = [b"x" * LONG_NAME]
    targets = [user.symbol(name, GLOBAL_NOTYPE, SHN_UNDEF) for name in names]
    for name in names:
        definer.symbol(name, GLOBAL_FUNC, word)
    user.relocations(text, [(4 * k, targets[k % len(targets)]) for k in range(n)])
    return [user, definer]


def definitions(n, control, shared_names):
    obj = Object()
    word = obj.code()
    obj.symbol(b"main", GLOBAL_FUNC, word)
    if control:
        offsets = [obj.strtab.add(b"d%x" % k) for k in range(n)]
    else:
        offsets = shared_names(obj.strtab)
    for offset in offsets:
        obj.symbol(offset, GLOBAL_FUNC, word)
    return [obj]


def suffix_definitions(n, control):
    def suffixes(strtab):
        start = strtab.add(b"a" * n)
        return [start + k for k in range(n)]
    return definitions(n, control, suffixes)


def duplicate_definitions(n, control):
    def one_name(strtab):
        return [strtab.add(b"dup")] * n
    return definitions(n, control, one_name)


KINDS = {
    "many-objects": many_objects,
    "relocation-chain": relocation_chain,
    "shared-undefined": shared_undefined,
    "suffix-definitions": suffix_definitions,
    "duplicate-definitions": duplicate_definitions,
    "shared-contents": shared_contents,
}


def expected_image(kind, count):
    if kind in ("suffix-definitions", "duplicate-definitions"):
        return bytes(4)
    if kind == "shared-undefined":
        return struct.pack("<I", 4 * count) * count + bytes(4)
    return b"".join(struct.pack("<I", 4 * (i + 1) if i + 1 < count else 0) for i in range(count))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("kind", choices=KINDS)
    parser.add_argument("count", type=int)
    parser.add_argument("output")
    args = parser.parse_args()
    links = {folder: [obj.encode() for obj in KINDS[args.kind](args.count, folder == "control")]
             for folder in ("hostile", "control")}
    total = max(sum(map(len, objects)) for objects in links.values())
    for folder, objects in links.items():
        objects[-1] += bytes(total - sum(map(len, objects)))
        os.makedirs(os.path.join(args.output, folder), exist_ok=True)
        for i, data in enumerate(objects):
            with open(os.path.join(args.output, folder, "o%06d.o" % i), "wb") as f:
                f.write(data)
    with open(os.path.join(args.output, "image.expected"), "wb") as f:
        f.write(expected_image(args.kind, args.count))


if __name__ == "__main__":
    sys.exit(main())
