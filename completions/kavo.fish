# fish completion for kavo. Installed as share/fish/vendor_completions.d/kavo.fish; a copy in
# ~/.config/fish/completions works too.

# Tells what a kavo command line expects at the cursor, as one line of words:
#   command | config-option | file | subcommand | value SUB OPTION | options SUB SEEN...
# Nothing is printed where nothing can be offered (the activity id, a stray word).
function __kavo_scan
    set -l tokens (commandline -opc)
    set -l count (count $tokens)
    if test $count -eq 1
        echo command
        return
    end
    switch $tokens[2]
        case mcp health
            if test $count -eq 2
                echo config-option
            else if test $count -eq 3 -a "$tokens[3]" = --config
                echo file
            end
            return
        case activity
        case '*'
            return
    end
    if test $count -eq 2
        echo subcommand
        return
    end
    set -l sub $tokens[3]
    set -l first 5
    switch $sub
        case start update end wait
            # The id comes first and is the caller's own choice.
            test $count -eq 3; and return
        case list
            set first 4
        case '*'
            return
    end
    # An option that takes a value takes the next word, whatever it is.
    set -l seen
    set -l pending
    if test $count -ge $first
        for word in $tokens[$first..-1]
            if test -n "$pending"
                set pending
                continue
            end
            string match -q -- '--*' $word; and set -a seen $word
            if contains -- $word --title --body --progress --state --icon --name --source --button --config --timeout
                set pending $word
            end
        end
    end
    if test -n "$pending"
        echo value $sub $pending
    else
        echo options $sub $seen
    end
end

function __kavo_wants_file
    set -l state (string split ' ' -- (__kavo_scan))
    test "$state[1]" = file; or test "$state[1]" = value -a "$state[3]" = --config
end

function __kavo_complete
    set -l state (string split ' ' -- (__kavo_scan))
    switch "$state[1]"
        case command
            printf '%s\t%s\n' \
                mcp "Serve Kavo's tools to an AI agent over MCP (stdio)" \
                health "Check that Kavo's local API answers" \
                activity "Show ongoing work on the island" \
                help "Print the usage text" \
                version "Print the version" \
                --help "Print the usage text" \
                --version "Print the version"
        case config-option
            printf '%s\t%s\n' --config "local-api.json to use"
        case subcommand
            printf '%s\t%s\n' \
                start "Put an activity on the island (or change it)" \
                update "Change the given fields" \
                end "Mark it as ended, success or failed" \
                wait "Wait until a button is pressed" \
                list "Print the activities on the island"
        case value
            switch $state[3]
                case --state
                    if test "$state[2]" = end
                        printf '%s\n' success failed
                    else
                        printf '%s\n' running waiting success failed
                    end
                case --icon
                    printf '%s\n' download upload build test deploy sync terminal bell
            end
        case options
            __kavo_activity_options $state[2..-1]
    end
end

# Prints the options that `kavo activity SUB` still accepts after the option words SEEN.
function __kavo_activity_options --argument-names sub
    set -l seen $argv[2..-1]
    set -l fields --title --body --progress --state --icon --name --source --button --no-buttons
    set -l options
    switch $sub
        case start
            set options $fields --wait-button --config
            # --timeout goes with --wait-button only.
            contains -- --wait-button $seen; and set -a options --timeout
        case update
            set options $fields --config
        case end
            if contains -- --remove $seen
                set options --config
            else
                set options $fields --failed --config
                # --remove takes no other option but --config.
                set -l others (string match -v -- --config $seen)
                if test (count $others) -eq 0
                    set -a options --remove
                end
            end
        case wait
            set options --timeout --config
        case list
            set options --config
    end
    for option in $options
        if test $option = --button; or not contains -- $option $seen
            printf '%s\t%s\n' $option (__kavo_option_description $option)
        end
    end
end

function __kavo_option_description --argument-names option
    switch $option
        case --title
            echo "Up to 120 characters"
        case --body
            echo "Shown on hover; \"\" clears it"
        case --progress
            echo "e.g. 0.6 or 60%"
        case --state
            echo "running, waiting, success or failed"
        case --icon
            echo "download, upload, build, test, deploy, sync, terminal or bell"
        case --name
            echo "Name shown on the island (default: the source)"
        case --source
            echo "Lowercase source id (default: cli)"
        case --button
            echo "id=Label; up to 3"
        case --no-buttons
            echo "Clear the buttons"
        case --config
            echo "local-api.json to use"
        case --wait-button
            echo "Wait until a button is pressed and print its id"
        case --timeout
            echo "Give up after this many seconds"
        case --failed
            echo "End in the state failed"
        case --remove
            echo "Take it off the island at once"
    end
end

complete -c kavo -f -a '(__kavo_complete)'
complete -c kavo -n __kavo_wants_file -F
