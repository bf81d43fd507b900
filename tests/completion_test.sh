#!/usr/bin/env bash
# Asks a real shell what the kavo completion offers for a table of command lines and compares
# the set of words with what kavo accepts there.
#
# usage: completion_test.sh bash|zsh|fish SOURCE_DIR
# Exits with 77 (reported as skipped) when that shell is not installed.
set -euo pipefail

shell=$1
source_dir=$(cd "$2" && pwd)
if ! command -v "$shell" >/dev/null 2>&1; then
  echo "SKIP: $shell is not installed"
  exit 77
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# File names are offered after --config; this directory is where they come from.
mkdir -p "$work/files/settings"
touch "$work/files/local-api.json"

# zsh completes only inside its line editor, so it runs in a pseudo-terminal: every match that
# the completion adds is printed with a marker, and the completion's end is printed as a signal.
cat >"$work/capture.zsh" <<'EOF'
zmodload zsh/zpty
zpty kavo_pty zsh -f -i
zpty -w kavo_pty "PROMPT='' RPROMPT=''; fpath=(${(q)1} \$fpath); autoload -U compinit; compinit -u -d ${(q)3}"
zpty -w kavo_pty 'zstyle ":completion:*" insert-tab false'
# The marker is spelt in two pieces so that the terminal's echo of this line never matches.
zpty -w kavo_pty 'compadd() {
  if [[ ${@[1,(i)(-|--)]} == *-(O|A|D)\ * ]]; then builtin compadd "$@"; return; fi
  local -a kavo_hits; builtin compadd -A kavo_hits "$@"
  local h; for h in $kavo_hits; do print -r -- "KAVO""MATCH:$h"; done
  builtin compadd "$@"
}'
zpty -w kavo_pty 'kavo_done() { print -r -- "KAVO""DONE"; exit }; comppostfuncs=(kavo_done); bindkey "^I" complete-word'
zpty -w -n kavo_pty "$2"$'\t'
while zpty -r kavo_pty line; do
  line=${line%$'\n'}; line=${line%$'\r'}
  [[ $line == *KAVODONE* ]] && break
  [[ $line == *KAVOMATCH:* ]] && print -r -- ${line#*KAVOMATCH:}
done
zpty -d kavo_pty
EOF

# offers LINE: the words that the shell offers at the end of LINE, one a line, sorted.
offers() {
  case $shell in
    bash)
      bash --norc --noprofile -c '
        [[ -n $3 ]] && source "$3"
        source "$1"
        line=$2
        read -ra COMP_WORDS <<<"$line"
        [[ $line == *" " ]] && COMP_WORDS+=("")
        COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
        COMP_LINE=$line
        COMP_POINT=${#line}
        _kavo
        printf "%s\n" "${COMPREPLY[@]}"' _ "$source_dir/completions/kavo.bash" "$1" "$bash_completion"
      ;;
    zsh) zsh -f "$work/capture.zsh" "$source_dir/completions" "$1" "$work/zcompdump" ;;
    fish) fish --no-config -c 'source $argv[1]; complete -C $argv[2]' "$source_dir/completions/kavo.fish" "$1" | cut -f1 ;;
  esac | sed -e 's:/$::' -e '/^$/d' | LC_ALL=C sort
}

# Command line (completed at its end) | the words offered there.
cases=(
  "kavo |mcp health activity help version --help --version"
  "kavo he|health help"
  "kavo mcp |--config"
  "kavo health --config |local-api.json settings"
  "kavo health --config x |"
  "kavo activity |start update end wait list"
  "kavo activity start |"
  "kavo activity start x |--title --body --progress --state --icon --name --source --button --no-buttons --wait-button --config"
  "kavo activity start x --state |running waiting success failed"
  "kavo activity start x --icon |download upload build test deploy sync terminal bell"
  "kavo activity start x --icon b|build bell"
  "kavo activity start x --ti|--title"
  "kavo activity start x --wait-button --ti|--timeout --title"
  "kavo activity start x --wait-button --button a=A --title T --b|--body --button"
  "kavo activity update x --|--title --body --progress --state --icon --name --source --button --no-buttons --config"
  "kavo activity end x --|--title --body --progress --state --icon --name --source --button --no-buttons --failed --remove --config"
  "kavo activity end x --state |success failed"
  "kavo activity end x --failed --|--title --body --progress --state --icon --name --source --button --no-buttons --config"
  "kavo activity end x --remove --|--config"
  "kavo activity wait x --|--timeout --config"
  "kavo activity list |--config"
  "kavo activity list --config |local-api.json settings"
)
# A value that looks like an option is still a value (bash and fish follow kavo here; zsh's own
# option parser takes it for an option).
if [[ $shell != zsh ]]; then
  cases+=("kavo activity start x --title --icon --i|--icon")
fi

failed=0
passed=0
run_cases() {
  local entry line expected actual
  for entry in "${cases[@]}"; do
    line=${entry%%|*}
    expected=$(tr ' ' '\n' <<<"${entry#*|}" | sed '/^$/d' | LC_ALL=C sort)
    actual=$(cd "$work/files" && offers "$line")
    if [[ "$actual" == "$expected" ]]; then
      passed=$((passed + 1))
    else
      failed=$((failed + 1))
      echo "FAIL ($shell$1): '$line'"
      echo "  expected: $(tr '\n' ' ' <<<"$expected")"
      echo "  offered:  $(tr '\n' ' ' <<<"$actual")"
    fi
  done
}

bash_completion=""
run_cases ""
# bash-completion, when installed, supplies the file completion; the script must work with it too.
if [[ $shell == bash && -r /usr/share/bash-completion/bash_completion ]]; then
  bash_completion=/usr/share/bash-completion/bash_completion
  run_cases " with bash-completion"
fi

echo "$shell: $passed passed, $failed failed"
((failed == 0))
