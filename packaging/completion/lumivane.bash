# bash completion for lumivane
_lumivane()
{
    local cur prev words cword
    _init_completion || return
    local commands="status connect disconnect locations settings account report"
    local switches="killSwitch allowLan connectOnStart showTrayIcon startAtLogin"
    if [[ $cword -eq 1 ]]; then
        COMPREPLY=($(compgen -W "$commands --help --version --headless" -- "$cur"))
        return
    fi
    local command=${words[1]}
    case $prev in
        --output) _filedir; return ;;
        --timeout) return ;;
    esac
    if [[ $cur == -* ]]; then
        local options="--help --json"
        case $command in
            status) options+=" --watch" ;;
            connect | disconnect) options+=" --wait --timeout" ;;
            report) options+=" --output" ;;
        esac
        COMPREPLY=($(compgen -W "$options" -- "$cur"))
        return
    fi
    case $command in
        connect)
            # The names as the running client lists them; nothing when none runs.
            local IFS=$'\n' location names=()
            while IFS= read -r line; do
                if [[ $line == "  "* || $line == "* "* ]]; then
                    names+=("$location/${line:2}")
                else
                    location=$line
                    names+=("$location")
                fi
            done < <(lumivane locations 2>/dev/null)
            COMPREPLY=($(compgen -W "${names[*]}" -- "$cur"))
            ;;
        settings)
            if [[ $cword -eq 2 ]]; then
                COMPREPLY=($(compgen -W "$switches" -- "$cur"))
            elif [[ $cword -eq 3 ]]; then
                COMPREPLY=($(compgen -W "on off" -- "$cur"))
            fi
            ;;
    esac
}
complete -F _lumivane lumivane
