#!/bin/sh
# A stand-in for every engine wrapper program of the test packs. Its arguments end with
# INPUT OUTPUT. What it does is steered by words in the input file:
#   fake:fail      write an error to standard error and exit 3
#   fake:partial   write part of the output at once (before a sleep)
#   fake:helper    start a helper in a session of its own (outside the wrapper's process
#                  group) that sleeps until it is stopped, before a sleep
#   fake:sleep     sleep until stopped first (for cancellation and time limits: only the
#                  program's stop ends it, so a stop that fails cannot pass unseen)
#   fake:progress  print progress lines on standard output
#   fake:sized     write MC_QUALITY x 100 bytes (the target-size search)
#   fake:empty     write an empty output (nothing to narrate)
#   fake:chatty    write a line on standard output, which carries no progress
#   fake:notes     write two notes ("note: " lines) among other lines on standard error,
#                  before anything else (so a failing run has written them too)
#   fake:many-notes  write 15 notes, each naming the input by its file name
#   fake:chain-slow  in a chain, the first step takes a second and the second step (whose
#                  input is the chain's step1 file) sleeps until stopped
#   fake:stdin     read standard input to its end; fail when that takes 10 seconds
#   fake:keeps-output  start a helper in a session of its own that keeps the standard
#                  streams and sleeps until stopped; its id goes to helper.pid beside OUTPUT
#   fake:link-output   (archive-create) leave a link to that input where the archive goes
# Otherwise it writes a copy of the input. Each run is recorded, one line, in
# $FAKE_ENGINE_LOG when that is set: program, arguments, working folder, MC_ variables.
prog=$(basename "$0")
for last; do :; done
out=$last
n=$#
i=0
for a; do
  i=$((i + 1))
  [ $i -eq $((n - 1)) ] && in=$a
done
if [ -n "$FAKE_ENGINE_LOG" ]; then
  mc=$(env | grep '^MC_' | LC_ALL=C sort | tr '\n' ' ')
  printf '%s|%s|%s|%s\n' "$prog" "$*" "$(pwd)" "$mc" >> "$FAKE_ENGINE_LOG"
fi
# The archive programs really pack and unpack (as tar); the PDF splitter writes pages.
case "$prog" in
archive-extract)
  # ARCHIVE DEST; an archive holding fake:locked needs MC_ARCHIVE_PASSWORD=secret, one
  # holding fake:quiet-fail fails with nothing but blanks on standard error.
  if grep -q 'fake:quiet-fail' "$1" 2>/dev/null; then printf '  \n\t\n' >&2; exit 2; fi
  if grep -q 'fake:fail' "$1" 2>/dev/null; then
    echo "fake $prog: cannot read $(basename "$1")" >&2
    exit 3
  fi
  grep -q 'fake:sleep' "$1" 2>/dev/null && sleep infinity
  if grep -q 'fake:locked' "$1" 2>/dev/null && [ "${MC_ARCHIVE_PASSWORD-}" != secret ]; then
    exit 1
  fi
  # Given MC_EXTRACT_HAND_OVER, the entries are handed over as MC_WORK_PARENT/entries for the
  # program to move into DEST (as the real extractor does); otherwise, and for an archive
  # holding fake:into-target, they are unpacked straight into DEST. fake:slow-unpack: the work
  # folder MC_WORK_PARENT/unpacking holds the entries and then the extractor sleeps, until
  # stopped; fake:wait-release: the same, until ARCHIVE.release exists. fake:left-out:
  # succeeds with a note of what it left out on standard error.
  if [ -n "${MC_EXTRACT_HAND_OVER-}" ] && ! grep -q 'fake:into-target' "$1" 2>/dev/null; then
    work=$MC_WORK_PARENT/unpacking
    mkdir "$work" && tar -xf "$1" -C "$work" || exit
    grep -q 'fake:slow-unpack' "$1" 2>/dev/null && sleep infinity
    if grep -q 'fake:wait-release' "$1" 2>/dev/null; then
      while [ ! -e "$1.release" ]; do sleep 0.05; done
    fi
    # The program takes only files, folders and links (the real extractor refuses the rest).
    find "$work" \( -type p -o -type s -o -type b -o -type c \) -delete
    mv -T "$work" "$MC_WORK_PARENT/entries" || exit
  else
    tar -xf "$1" -C "$2" || exit
  fi
  if grep -q 'fake:left-out' "$1" 2>/dev/null; then
    printf '%s\n' "archive-extract: left out link escape -> /etc (it points outside the folder)" \
      "archive-extract: 1 left out in all" >&2
  fi
  exit 0
  ;;
archive-create)
  # OUTPUT INPUT...; an input holding fake:link-output leaves a link to it at OUTPUT instead;
  # one holding fake:slow-pack sleeps until stopped first; one holding fake:create-left-out packs and
  # says on standard error that it left something out.
  out=$1
  shift
  grep -q -r 'fake:slow-pack' -- "$@" 2>/dev/null && sleep infinity
  if grep -q -r 'fake:create-left-out' -- "$@" 2>/dev/null; then
    echo "archive-create: left out the comment of the source" >&2
  fi
  linked=$(grep -l -r 'fake:link-output' -- "$@" 2>/dev/null | head -n 1)
  case $linked in '') ;; /*) exec ln -sf -- "$linked" "$out" ;; *) exec ln -sf -- "$(pwd)/$linked" "$out" ;; esac
  exec tar -cf "$out" -- "$@"
  ;;
pdf-tools)
  # split DIR INPUT: one page file per "fake:page" line of the input (at least one)
  # named page-N.pdf; fake:fail fails with status 1 (3 would be success); fake:warn
  # exits 3, success with warnings.
  if grep -q 'fake:fail' "$3" 2>/dev/null; then
    echo "fake $prog: cannot split $(basename "$3")" >&2
    exit 1
  fi
  pages=$(grep -c 'fake:page' "$3" 2>/dev/null)
  [ "${pages:-0}" -gt 0 ] || pages=1
  k=1
  while [ $k -le "$pages" ]; do
    echo "page $k of $(basename "$3")" > "$2/page-$k.pdf"
    k=$((k + 1))
  done
  grep -q 'fake:warn' "$3" 2>/dev/null && exit 3
  exit 0
  ;;
pdf-render)
  # PAGE PICTURE. The comic flow's page renders may be steered by MC_FAKE_RENDER for page K
  # (the picture pK.jpg, zeros ignored): fail:K fails with a message, quiet:K with blanks
  # only, warn:K writes the picture and exits 3 (a failure here), none:K writes nothing and
  # succeeds, sleep:K sleeps until it is stopped, fill:K writes 256 MiB and then sleeps so.
  # Everything else goes on below.
  if [ -n "${MC_FAKE_RENDER-}" ]; then
    k=$(basename "$out" .jpg | sed 's/^p0*//')
    case "$MC_FAKE_RENDER" in
    "fail:$k") echo "fake $prog: cannot render page $k" >&2; exit 1 ;;
    "quiet:$k") printf ' \n\n' >&2; exit 1 ;;
    "warn:$k") cat "$in" > "$out"; exit 3 ;;
    "none:$k") exit 0 ;;
    "sleep:$k") sleep infinity ;;
    "fill:$k") head -c 268435456 /dev/zero >"$out"; sleep infinity ;;
    esac
  fi
  ;;
images-to-pdf)
  # OUTPUT PICTURE...: writes a PDF text naming the pictures in order. A picture holding
  # fake:pdf-fail fails with a message, fake:pdf-quiet with nothing on standard error;
  # fake:warn exits 3 (success with warnings); fake:pdf-nothing succeeds without writing;
  # fake:pdf-sleep sleeps until stopped first. (The archive programs read fake:fail.)
  out=$1
  shift
  for p; do grep -q 'fake:pdf-sleep' "$p" 2>/dev/null && sleep infinity; done
  for p; do
    if grep -q 'fake:pdf-nothing' "$p" 2>/dev/null; then exit 0; fi
    if grep -q 'fake:pdf-quiet' "$p" 2>/dev/null; then exit 1; fi
    if grep -q 'fake:pdf-fail' "$p" 2>/dev/null; then
      echo "fake $prog: cannot place $(basename "$p")" >&2
      exit 1
    fi
  done
  { echo '%PDF-1.4'; for p; do echo "page $(basename "$p")"; done; } > "$out" || exit 1
  for p; do grep -q 'fake:warn' "$p" 2>/dev/null && exit 3; done
  exit 0
  ;;
pandoc-convert)
  # comic.md OUTPUT, as the comic flow runs it beside its page list: the "EPUB" is a copy of
  # the page list, and every plain image reference must name a file below the working
  # folder. A page list holding fake:fail (from the title) fails with a message,
  # fake:quiet-fail with blanks only, fake:sleep sleeps until stopped first. Engine runs go on
  # below.
  if [ $# -eq 2 ] && [ "$1" = comic.md ]; then
    if grep -q 'fake:quiet-fail' "$1"; then printf '\t\n' >&2; exit 1; fi
    if grep -q 'fake:fail' "$1"; then echo "fake $prog: cannot build the book" >&2; exit 1; fi
    grep -q 'fake:sleep' "$1" && sleep infinity
    sed -n 's/^!\[\](\([^<].*\))$/\1/p' "$1" | while IFS= read -r ref; do
      case "$ref" in
      /*|../*|*/../*) echo "fake $prog: $ref is outside the working folder" >&2; exit 1 ;;
      esac
      [ -f "$ref" ] || { echo "fake $prog: no page $ref" >&2; exit 1; }
    done || exit 1
    cat "$1" > "$2"
    exit $?
  fi
  ;;
esac
if grep -q 'fake:notes' "$in" 2>/dev/null; then
  printf '%s\n' "fake $prog: working" "note: $prog kept page 1 of 3" "warning: a detail" \
    "note: $prog left out the cover picture" >&2
fi
if grep -q 'fake:many-notes' "$in" 2>/dev/null; then
  for n in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15; do echo "note: $prog note $n of $(basename "$in")"; done >&2
fi
if grep -q 'fake:fail' "$in" 2>/dev/null; then
  echo "fake $prog: cannot convert $(basename "$in")" >&2
  exit 3
fi
if grep -q 'fake:chatty' "$in" 2>/dev/null; then
  echo "fake $prog: a word on standard output"
fi
# An input that never ends holds the test until its time limit.
if grep -q 'fake:stdin' "$in" 2>/dev/null && ! cat > /dev/null; then
  echo "fake $prog: standard input did not end" >&2
  exit 3
fi
if grep -q 'fake:keeps-output' "$in" 2>/dev/null; then
  pid_file="$(dirname "$out")/helper.pid"
  setsid sh -c 'echo $$ > "$0.tmp"; mv "$0.tmp" "$0"; exec sleep infinity' "$pid_file" &
  while [ ! -e "$pid_file" ]; do sleep 0.01; done
fi
if grep -q 'fake:partial' "$in" 2>/dev/null; then
  echo partial > "$out"
fi
# fake:folder-output makes its output path a folder holding a file.
if grep -q 'fake:folder-output' "$in" 2>/dev/null; then
  mkdir "$out" && : > "$out/inner"
fi
if grep -q 'fake:helper' "$in" 2>/dev/null; then
  setsid sleep infinity &
fi
if grep -q 'fake:sleep' "$in" 2>/dev/null; then
  sleep infinity
fi
if grep -q 'fake:chain-slow' "$in" 2>/dev/null; then
  case $(basename "$in") in
  step1.*) sleep infinity ;;
  *) sleep 1 ;;
  esac
fi
if grep -q 'fake:progress' "$in" 2>/dev/null; then
  echo "mc_duration_us=1000000"
  echo "out_time_us=250000"
  echo "out_time_us=500000"
  echo "out_time_us=750000"
fi
if grep -q 'fake:empty' "$in" 2>/dev/null; then
  : > "$out"
elif grep -q 'fake:sized' "$in" 2>/dev/null; then
  head -c $(( ${MC_QUALITY:-50} * 100 )) /dev/zero > "$out"
else
  cat "$in" > "$out"
fi
