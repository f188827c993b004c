# fish completion for lumivane
set -l commands status connect disconnect locations settings account report
complete -c lumivane -f
complete -c lumivane -n "not __fish_seen_subcommand_from $commands" -a status -d 'the connection: status, location, public IP'
complete -c lumivane -n "not __fish_seen_subcommand_from $commands" -a connect -d 'connect to a location by its name'
complete -c lumivane -n "not __fish_seen_subcommand_from $commands" -a disconnect -d 'disconnect'
complete -c lumivane -n "not __fish_seen_subcommand_from $commands" -a locations -d 'the locations and sub-servers'
complete -c lumivane -n "not __fish_seen_subcommand_from $commands" -a settings -d 'the switches of the Settings screen'
complete -c lumivane -n "not __fish_seen_subcommand_from $commands" -a account -d 'who is signed in'
complete -c lumivane -n "not __fish_seen_subcommand_from $commands" -a report -d 'write a problem report'
complete -c lumivane -n "not __fish_seen_subcommand_from $commands" -l headless -d 'run without a window'
complete -c lumivane -n "not __fish_seen_subcommand_from $commands" -l version -s v -d 'show the version'
complete -c lumivane -l help -s h -d 'show the help'
complete -c lumivane -n "__fish_seen_subcommand_from $commands" -l json -d 'print JSON'
complete -c lumivane -n "__fish_seen_subcommand_from status" -l watch -d 'follow every change'
complete -c lumivane -n "__fish_seen_subcommand_from connect disconnect" -l wait -d 'wait until it is done'
complete -c lumivane -n "__fish_seen_subcommand_from connect disconnect" -l timeout -x -d 'seconds to wait'
complete -c lumivane -n "__fish_seen_subcommand_from report" -l output -r -F -d 'the report file'
function __lumivane_locations
    # "Location" and "Location/Sub-server", as the running client lists them.
    set -l location
    lumivane locations 2>/dev/null | while read -l line
        if string match -qr '^[ *] ' -- $line
            echo $location/(string sub -s 3 -- $line)
        else
            set location $line
            echo $location
        end
    end
end
complete -c lumivane -n "__fish_seen_subcommand_from connect" -x -a "(__lumivane_locations)"
complete -c lumivane -n "__fish_seen_subcommand_from settings; and test (count (commandline -opc)) -eq 2" -x -a 'killSwitch allowLan connectOnStart showTrayIcon startAtLogin'
complete -c lumivane -n "__fish_seen_subcommand_from settings; and test (count (commandline -opc)) -eq 3" -x -a 'on off'
