#!/usr/bin/env python3
"""The bash completion and the man page of zuv-cli, made from its own help.

    help_docs.py completion PROGRAM OUTPUT
    help_docs.py man PROGRAM OUTPUT --help2man HELP2MAN --include FILE

Both read what the built program prints for `--help` and `help COMMAND`, so
they follow the argument table without a copy of it. The help is CLI11's:
a description, a "Usage:" line, then sections ("Options:", "Positionals:",
"Subcommands:") whose entries have a name column and a description column
with at least two spaces between them; an entry whose name column is too
wide has its description on the following, deeper indented lines. Anything
else in the help is passed over, but a help without subcommands, a command
without a usage line or an option entry that is no flag fails the run: a
completion that silently lost its table would be worse than none.

What the help does not say lives in the two tables below: how a value
completes, by the name the help gives it, and the choices of the values
whose help does not list them in braces.
"""
import argparse
import os
import re
import shlex
import subprocess
import sys
from dataclasses import dataclass, field

# How a value completes, by its name in the help. Positionals not named here
# are files; option values not named here are left to the user to type.
VALUE_KINDS = {
    "SOURCE_DIRECTORY": "dir",
    "SDK": "dir",
    "OUTPUT": "file",
    "INPUT": "file",
    "DEVICE": "file",
    "CALLS": "none",
    "FLAGS": "none",
    "COMMAND": "command",
}

# Choices of a value whose help does not list them as {a,b,...}.
CHOICES = {
    "GROUP_BY": ["kind", "kernel", "operation", "phase", "tile", "metadata"],
    "SORT_BY": ["phase-cycles", "work-cycles", "maximum-cycles", "samples", "name"],
    "KIND": ["exchange", "compute", "synchronization", "sync", "idle"],
}

# Words of the name column that are no value name.
MARKERS = re.compile(r"^(REQUIRED|\.\.\.|\(.*|\[.*|Needs:.*|Excludes:.*)$")


@dataclass
class Entry:
    names: list  # an option's flags, or the one name of a positional or subcommand
    value: str = None  # the value name of an option that takes one
    rest: list = field(default_factory=list)  # the name column after the flags
    description: str = ""
    choices: list = None


@dataclass
class Help:
    about: str
    usage: str
    sections: dict  # lower-case heading without its colon -> [Entry]

    def entries(self, heading):
        return self.sections.get(heading, [])


def fail(message):
    sys.exit(f"help_docs.py: {message}")


def run(program, *arguments):
    # Log events share standard output with the help (a refused .env is
    # one), so they are turned off.
    environment = dict(os.environ, ZUV_LOG="off")
    result = subprocess.run([program, *arguments], capture_output=True, text=True, env=environment)
    if result.returncode != 0:
        fail(f"{program} {' '.join(arguments)} exited with {result.returncode}: {result.stderr.strip()}")
    return result.stdout


def parse_entry(column, description):
    words = column.split()
    entry = Entry(names=words[0].split(","), description=description)
    rest = words[1:]
    if entry.names[0].startswith("-") and rest and not MARKERS.match(rest[0]):
        entry.value = re.split(r"[=:]", rest[0], maxsplit=1)[0]
    entry.rest = rest
    listed = re.search(r"\{([^{}]+)\}", f"{column} {description}")
    if listed:
        entry.choices = [choice.strip() for choice in listed.group(1).split(",") if choice.strip()]
    return entry


def parse_help(text):
    about, usage, sections = [], None, {}
    entries, indent = None, None
    for line in text.splitlines():
        stripped = line.strip()
        if not stripped:
            continue
        if line.startswith("Usage:"):
            usage = stripped[len("Usage:"):].strip()
            entries = None
        elif not line[0].isspace() and stripped.endswith(":"):
            entries, indent = sections.setdefault(stripped[:-1].strip().lower(), []), None
        elif entries is None:
            if usage is None:
                about.append(stripped)
        else:
            depth = len(line) - len(line.lstrip())
            if indent is None:
                indent = depth
            if depth > indent and entries:
                # The description of an entry whose name column overflowed,
                # or the next line of a long one.
                entries[-1].description = f"{entries[-1].description} {stripped}".strip()
                continue
            # Some CLI11 versions line up the long flags: "-h,     --help".
            while re.match(r"-\S*,\s+-", stripped):
                stripped = re.sub(r"^(-\S*),\s+(?=-)", r"\1,", stripped, count=1)
            column, *description = re.split(r"\s{2,}", stripped, maxsplit=1)
            entries.append(parse_entry(column, " ".join(description)))
    if usage is None:
        fail("no Usage: line in the help")
    return Help(about=" ".join(about), usage=usage, sections=sections)


@dataclass
class Command:
    name: str
    about: str
    help: Help


def read_program(program):
    """The top-level help and the help of every subcommand it lists."""
    top = parse_help(run(program, "--help"))
    names = [entry.names[0] for entry in top.entries("subcommands")]
    if not names:
        fail("the help lists no subcommands")
    commands = []
    for entry in top.entries("subcommands"):
        name = entry.names[0]
        sub = parse_help(run(program, "help", name))
        if name not in sub.usage.split():
            fail(f"the help of {name} has the usage line '{sub.usage}'")
        for option in sub.entries("options"):
            if not all(flag.startswith("-") for flag in option.names):
                fail(f"the help of {name} has an option without a flag: '{','.join(option.names)}'")
        commands.append(Command(name=name, about=entry.description or sub.about, help=sub))
    return top, commands


def value_kind(entry, positional):
    name = entry.names[0] if positional else entry.value
    choices = entry.choices or CHOICES.get(name)
    if choices:
        return "words " + " ".join(choices)
    return VALUE_KINDS.get(name, "file" if positional else "none")


# The part of the completion that does not depend on the table. Bash splits
# a word at "=" and ":" (COMP_WORDBREAKS), so "--group-by=kind" and
# "--input infer=in.bin" reach the function in pieces; the pieces that touch
# on the command line are put back together, and at the end each candidate
# loses again what precedes the piece that bash will replace.
COMPLETION_DRIVER = r'''
# Prints the candidates of a kind of value for VALUE, each after PREFIX, one
# a line.
_zuv_cli_candidates() {
    local kind=$1 value=$2 prefix=$3
    case $kind in
        file|dir)
            # NAME=PATH: only the path is a file name.
            if [[ $value == *=* ]]; then
                prefix+=${value%%=*}=
                value=${value#*=}
            fi
            if [[ $kind == dir ]]; then
                compgen -P "$prefix" -d -- "$value"
            else
                compgen -P "$prefix" -f -- "$value"
            fi ;;
        command) compgen -P "$prefix" -W "$(_zuv_cli_commands)" -- "$value" ;;
        words\ *) compgen -P "$prefix" -W "${kind#words }" -- "$value" ;;
    esac
}

_zuv_cli() {
    # Without COMP_LINE (a call by hand) pieces are taken to touch.
    local line=${COMP_LINE-}
    line=${line:0:${COMP_POINT:-${#line}}}
    local -a words=()
    local i word glued
    for (( i = 0; i <= COMP_CWORD; i++ )); do
        word=${COMP_WORDS[i]}
        glued=1
        if [[ $line == [[:space:]]* ]]; then
            glued=0
            line=${line#"${line%%[![:space:]]*}"}
        fi
        line=${line#"$word"}
        if (( i > 1 && glued )) && [[ $word =~ ^[=:]+$ || ${COMP_WORDS[i-1]} =~ ^[=:]+$ ]]; then
            words[${#words[@]}-1]+=$word
        else
            words+=("$word")
        fi
    done
    local cword=$(( ${#words[@]} - 1 ))
    local cur=${words[cword]} fragment=${COMP_WORDS[COMP_CWORD]}
    [[ $fragment =~ ^[=:]+$ ]] && fragment=

    # The subcommand is the first word that is no option.
    local sub='' first=0
    for (( i = 1; i < cword; i++ )); do
        if [[ ${words[i]} != -* ]]; then
            sub=${words[i]} first=$i
            break
        fi
    done

    # Which positional the current word is, and whether it is the value of
    # the option before it.
    local count=0 separated=0 pending=''
    if [[ -n $sub ]]; then
        for (( i = first + 1; i < cword; i++ )); do
            word=${words[i]}
            if (( separated )) || [[ $word != -* || $word == - ]]; then
                count=$(( count + 1 ))
            elif [[ $word == -- ]]; then
                separated=1
            elif [[ $word != *=* && -n $(_zuv_cli_option_kind "$sub" "$word") ]]; then
                (( i + 1 == cword )) && pending=$word
                i=$(( i + 1 ))
            fi
        done
    fi

    local kind='' value=$cur prefix=''
    if [[ -z $sub ]]; then
        if [[ $cur == -* ]]; then kind="words $(_zuv_cli_options '')"; else kind='command'; fi
    elif [[ -n $pending ]]; then
        kind=$(_zuv_cli_option_kind "$sub" "$pending")
    elif (( ! separated )) && [[ $cur == -*=* ]]; then
        kind=$(_zuv_cli_option_kind "$sub" "${cur%%=*}") value=${cur#*=} prefix=${cur%%=*}=
    elif (( ! separated )) && [[ $cur == -* ]]; then
        kind="words $(_zuv_cli_options "$sub")"
    else
        kind=$(_zuv_cli_positional_kind "$sub" "$count")
        # Every positional is there: what is left are the options.
        if [[ -z $kind ]] && (( ! separated )); then kind="words $(_zuv_cli_options "$sub")"; fi
    fi
    # Bash then marks folders and quotes what needs it.
    if [[ $kind == file || $kind == dir ]]; then compopt -o filenames 2>/dev/null; fi

    COMPREPLY=()
    local cut=$(( ${#cur} - ${#fragment} )) candidate
    while IFS= read -r candidate; do
        [[ -n $candidate ]] && COMPREPLY+=("${candidate:cut}")
    done <<< "$(_zuv_cli_candidates "$kind" "$value" "$prefix")"
    return 0
}

complete -F _zuv_cli zuv-cli
'''


def bash_words(words):
    return shlex.quote(" ".join(words))


def completion_script(top, commands):
    lines = [
        "# bash completion for zuv-cli. Made from the program's help by packaging/help_docs.py",
        "# when the program is built: changes belong in the argument table.",
        "",
        "_zuv_cli_commands() {",
        f"    echo {bash_words(command.name for command in commands)}",
        "}",
        "",
        "# The options of subcommand $1, or of the program when it is empty.",
        "_zuv_cli_options() {",
        "    case $1 in",
        f"        '') echo {bash_words(name for entry in top.entries('options') for name in entry.names)} ;;",
    ]
    for command in commands:
        names = [name for entry in command.help.entries("options") for name in entry.names]
        lines.append(f"        {shlex.quote(command.name)}) echo {bash_words(names)} ;;")
    lines += [
        "    esac",
        "}",
        "",
        "# How the value of option $2 of subcommand $1 completes (file, dir, command,",
        "# words WORD... or none); nothing for an option that takes no value.",
        "_zuv_cli_option_kind() {",
        '    case "$1 $2" in',
    ]
    for command in commands:
        for entry in command.help.entries("options"):
            if entry.value is None:
                continue
            patterns = "|".join(shlex.quote(f"{command.name} {name}") for name in entry.names)
            lines.append(f"        {patterns}) echo {shlex.quote(value_kind(entry, False))} ;;")
    lines += [
        "    esac",
        "}",
        "",
        "# How positional $2 (from 0) of subcommand $1 completes; nothing past the",
        "# last one unless that one repeats.",
        "_zuv_cli_positional_kind() {",
        "    local -a kinds=()",
        "    local repeats=0",
        "    case $1 in",
    ]
    for command in commands:
        positionals = command.help.entries("positionals")
        if not positionals:
            continue
        kinds = " ".join(shlex.quote(value_kind(entry, True)) for entry in positionals)
        repeats = int("..." in positionals[-1].rest)
        lines.append(f"        {shlex.quote(command.name)}) kinds=({kinds}) repeats={repeats} ;;")
    lines += [
        "    esac",
        "    if (( $2 < ${#kinds[@]} )); then",
        '        echo "${kinds[$2]}"',
        "    elif (( repeats )); then",
        '        echo "${kinds[${#kinds[@]}-1]}"',
        "    fi",
        "}",
    ]
    return "\n".join(lines) + "\n" + COMPLETION_DRIVER


def roff_text(text):
    text = text.replace("\\", "\\e")
    return "\\&" + text if text.startswith((".", "'")) else text


def roff_name(text):
    return roff_text(text).replace("-", "\\-")


def roff_usage(usage):
    # The program and the command in bold, the value names in italics.
    words = usage.split()
    split = next((i for i, word in enumerate(words) if word.startswith("[") or word.isupper()), len(words))
    tail = re.sub(r"\b([A-Z][A-Z0-9_]+)\b", r"\\fI\1\\fR", roff_name(" ".join(words[split:])))
    return f"\\fB{roff_name(' '.join(words[:split]))}\\fR {tail}".rstrip()


def roff_entry(entry):
    if entry.names[0].startswith("-"):
        tag = [", ".join(f"\\fB{roff_name(name)}\\fR" for name in entry.names)]
    else:
        tag = [f"\\fI{roff_name(entry.names[0])}\\fR"]
    for i, word in enumerate(entry.rest):
        if i == 0 and entry.value is not None:
            tag.append(f"\\fI{roff_name(entry.value)}\\fR{roff_name(word[len(entry.value):])}")
        else:
            tag.append(roff_name(word))
    lines = [".TP", " ".join(tag)]
    if entry.description:
        lines.append(roff_text(entry.description))
    return lines


def man_include(top, commands):
    """help2man sections: the options of the program and one subsection a
    subcommand, with what `zuv-cli help COMMAND` says."""
    lines = ["[=OPTIONS]"]
    for entry in top.entries("options"):
        lines += roff_entry(entry)
    lines += ["", "[COMMANDS]",
              "What \\fBzuv\\-cli help\\fR \\fICOMMAND\\fR (or \\fBzuv\\-cli\\fR \\fICOMMAND\\fR \\fB\\-\\-help\\fR) prints"
              " for each subcommand."]
    for command in commands:
        lines += [f'.SS "{roff_name(command.name)}"']
        if command.about:
            lines += [roff_text(command.about), ".PP"]
        lines += [roff_usage(command.help.usage)]
        for heading in ("positionals", "options"):
            for entry in command.help.entries(heading):
                lines += roff_entry(entry)
    return "\n".join(lines) + "\n"


def write_whole(path, text):
    temporary = f"{path}.tmp"
    with open(temporary, "w") as out:
        out.write(text)
    os.replace(temporary, path)


def man_page(program, output, help2man, hand_written):
    top, commands = read_program(program)
    generated = f"{output}.h2m"
    write_whole(generated, man_include(top, commands))
    temporary = f"{output}.tmp"
    result = subprocess.run([help2man, "--no-info", "--name", top.about or "zuv-cli", "--include", generated,
                             "--include", hand_written, "--output", temporary, program],
                            env=dict(os.environ, ZUV_LOG="off"))
    if result.returncode != 0:
        fail(f"help2man exited with {result.returncode}")
    os.replace(temporary, output)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    kinds = parser.add_subparsers(dest="kind", required=True)
    completion = kinds.add_parser("completion", help="the bash completion script")
    man = kinds.add_parser("man", help="the man page, through help2man")
    man.add_argument("--help2man", required=True)
    man.add_argument("--include", required=True, help="the hand-written sections")
    for kind in (completion, man):
        kind.add_argument("program")
        kind.add_argument("output")
    arguments = parser.parse_args()
    if arguments.kind == "completion":
        write_whole(arguments.output, completion_script(*read_program(arguments.program)))
    else:
        man_page(arguments.program, arguments.output, arguments.help2man, arguments.include)


if __name__ == "__main__":
    main()
