# bash completion for kavo                                  -*- shell-script -*-
#
# shellcheck disable=SC2207 # COMPREPLY=($(compgen ...)) is the idiom; the words hold no spaces.
#
# Installed as share/bash-completion/completions/kavo, where bash-completion loads it on demand;
# without bash-completion, source this file from ~/.bashrc.

# Prints the options that `kavo activity SUB` still accepts, given the option words already typed
# (in the caller's _kavo_seen, space-padded). Options that may be given once are dropped once given.
_kavo_activity_options() {
  local sub=$1 options="" option
  local fields="--title --body --progress --state --icon --name --source --button --no-buttons"
  case $sub in
    start)
      options="$fields --wait-button --config"
      # --timeout goes with --wait-button only.
      [[ $_kavo_seen == *" --wait-button "* ]] && options+=" --timeout"
      ;;
    update) options="$fields --config" ;;
    end)
      if [[ $_kavo_seen == *" --remove "* ]]; then
        options="--config"
      else
        options="$fields --failed --config"
        # --remove takes no other option but --config.
        local other=${_kavo_seen// --config / }
        [[ -z ${other// /} ]] && options+=" --remove"
      fi
      ;;
    wait) options="--timeout --config" ;;
    list) options="--config" ;;
  esac
  for option in $options; do
    if [[ $option == --button || $_kavo_seen != *" $option "* ]]; then
      printf '%s\n' "$option"
    fi
  done
}

_kavo_files() {
  if declare -F _filedir >/dev/null; then
    _filedir
  else
    compopt -o filenames 2>/dev/null
    local IFS=$'\n'
    COMPREPLY=($(compgen -f -- "$1"))
  fi
}

_kavo() {
  local cur=${COMP_WORDS[COMP_CWORD]}
  local prev=""
  ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
  COMPREPLY=()

  if ((COMP_CWORD == 1)); then
    COMPREPLY=($(compgen -W "mcp health activity help version --help --version" -- "$cur"))
    return
  fi

  case ${COMP_WORDS[1]} in
    mcp | health)
      if ((COMP_CWORD == 2)); then
        COMPREPLY=($(compgen -W "--config" -- "$cur"))
      elif ((COMP_CWORD == 3)) && [[ $prev == --config ]]; then
        _kavo_files "$cur"
      fi
      return
      ;;
    activity) ;;
    *) return ;;
  esac

  if ((COMP_CWORD == 2)); then
    COMPREPLY=($(compgen -W "start update end wait list" -- "$cur"))
    return
  fi
  local sub=${COMP_WORDS[2]}
  case $sub in
    start | update | end | wait) ((COMP_CWORD == 3)) && return ;; # the activity id
    list) ;;
    *) return ;;
  esac

  # Walk the options typed so far; an option that takes a value takes the next word, whatever
  # it is.
  local value_options=" --title --body --progress --state --icon --name --source --button --config --timeout "
  local i=4 word pending="" _kavo_seen=" "
  [[ $sub == list ]] && i=3
  for ((; i < COMP_CWORD; i++)); do
    word=${COMP_WORDS[i]}
    if [[ -n $pending ]]; then
      pending=""
      continue
    fi
    [[ $word == --* ]] && _kavo_seen+="$word "
    [[ $value_options == *" $word "* ]] && pending=$word
  done

  case $pending in
    "") COMPREPLY=($(compgen -W "$(_kavo_activity_options "$sub")" -- "$cur")) ;;
    --state)
      if [[ $sub == end ]]; then
        COMPREPLY=($(compgen -W "success failed" -- "$cur"))
      else
        COMPREPLY=($(compgen -W "running waiting success failed" -- "$cur"))
      fi
      ;;
    --icon) COMPREPLY=($(compgen -W "download upload build test deploy sync terminal bell" -- "$cur")) ;;
    --config) _kavo_files "$cur" ;;
  esac
}

complete -F _kavo kavo
