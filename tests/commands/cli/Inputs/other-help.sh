#!/bin/sh
# A stand-in for zuv-cli whose help is laid out the way other CLI11 versions
# and settings lay it out: headings in capitals, long flags lined up after
# the short ones, choices listed in braces, a name column too wide for its
# description, a description on two lines. With NO_SUBCOMMANDS set its
# help lists none.
case "$*" in
--help)
  cat <<'HELP'
A stand-in
Usage: zuv-cli [OPTIONS] SUBCOMMAND

OPTIONS:
  -h,     --help              Print this help message and exit
HELP
  [ -n "${NO_SUBCOMMANDS:-}" ] || cat <<'HELP'

SUBCOMMANDS:
  paint                       Paint a canvas
  help
HELP
  ;;
"help paint")
  cat <<'HELP'
Paint a canvas
Usage: zuv-cli paint [OPTIONS] CANVAS

POSITIONALS:
  CANVAS TEXT REQUIRED        The canvas

OPTIONS:
  -h,     --help              Print this help message and exit
  -c,     --colour COLOUR:{red,green,blue} REQUIRED
                              The colour,
                              one of three
  --layers LAYERS:INT ...     How many
  --dry-run                   Only say what would be painted
HELP
  ;;
"help help")
  cat <<'HELP'
Usage: zuv-cli help [OPTIONS] [COMMAND]

POSITIONALS:
  COMMAND

OPTIONS:
  -h,     --help              Print this help message and exit
HELP
  ;;
*) exit 2 ;;
esac
