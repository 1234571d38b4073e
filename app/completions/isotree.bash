# bash completion for isotree: options, --names values, folders after the
# options that take one, and image files by their extension.
# Needs no bash-completion helpers, so it also works sourced on its own.

_isotree_images() {
  local cur=$1 file
  local IFS=$'\n'
  COMPREPLY=($(compgen -d -- "$cur"))
  while IFS= read -r file; do
    [ -d "$file" ] && continue
    case ${file,,} in
      *.iso | *.img | *.bin | *.cue | *.nrg | *.mds | *.mdf | *.ccd | *.chd | *.udf | \
        *.gz | *.xz | *.zst | *.bz2)
        COMPREPLY+=("$file")
        ;;
    esac
  done < <(compgen -f -- "$cur")
}

_isotree() {
  local cur=${COMP_WORDS[COMP_CWORD]}
  local prev=${COMP_WORDS[COMP_CWORD - 1]}
  local names="auto udf rockridge joliet iso"
  local options="-l --long --json --cat -x --extract --audit --info --extract-boot --force
    --names= --track= --mount -f --foreground --cache= --help --version"
  # bash splits "--names=jo" into "--names", "=" and "jo" (= is a word break).
  local option=$prev
  if [ "$prev" = "=" ] && [ "$COMP_CWORD" -ge 2 ]; then
    option=${COMP_WORDS[COMP_CWORD - 2]}
  elif [ "$cur" = "=" ]; then
    option=$prev
    cur=
  fi
  case $option in
    --names)
      COMPREPLY=($(compgen -W "$names" -- "$cur"))
      return
      ;;
    --track | --cache)
      return
      ;;
    -x | --extract | --extract-boot)
      compopt -o filenames 2>/dev/null
      local IFS=$'\n'
      COMPREPLY=($(compgen -d -- "$cur"))
      return
      ;;
  esac
  case $cur in
    -*)
      COMPREPLY=($(compgen -W "$options" -- "$cur"))
      # No blank after an option that wants its value joined.
      [[ ${COMPREPLY[*]} == *= ]] && compopt -o nospace 2>/dev/null
      ;;
    *)
      compopt -o filenames 2>/dev/null
      _isotree_images "$cur"
      ;;
  esac
}

complete -F _isotree isotree
