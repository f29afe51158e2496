# outward-links.sh TREE TARGET LINK...: run by archive-extract (sh FILE, through find), after
# the box that unpacked TREE has ended and TREE was tidied. Each LINK, a link of TREE, is
# judged where it will land: its text is followed from its place in TARGET, through TREE's
# entries where it has them, else TARGET's (or, out of TARGET, the system's), every link on
# the way followed. One that does not end in TARGET is removed, its path below TREE named on
# standard error and an "x" written on standard output, so the caller counts what went.
tree=$1 target=$2
shift 2

# lands AT TEXT: where TEXT, followed from the folder AT, ends; fails on a loop.
lands() {
  at=$1 todo=$2 hops=0
  while [ -n "$todo" ]; do
    case $todo in /*) at= todo=${todo#/}; continue ;; esac
    part=${todo%%/*}
    case $todo in */*) todo=${todo#*/} ;; *) todo= ;; esac
    case $part in "" | .) continue ;; ..) at=${at%/*}; continue ;; esac
    next=$at/$part
    real=$next
    case $next in "$target"/*)
      real=$tree/${next#"$target"/}
      [ -e "$real" ] || [ -L "$real" ] || real=$next ;;
    esac
    if [ -L "$real" ]; then
      hops=$((hops + 1))
      [ "$hops" -le 40 ] || return 1
      text=$(readlink -- "$real") || return 1
      todo=$text${todo:+/$todo}
    else
      at=$next
    fi
  done
  printf "%s" "$at"
}

for link; do
  rel=${link#"$tree"/}
  case $rel in */*) from=$target/${rel%/*} ;; *) from=$target ;; esac
  to=$(lands "$from" "$(readlink -- "$link")") || to=
  case $to in
  "$target" | "$target"/*) ;;
  *) rm -f -- "$link" && printf "%s\n" "$rel" >&2 && echo x ;;
  esac
done
