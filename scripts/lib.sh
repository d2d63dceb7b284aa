# Shell steps more than one script needs; sourced, not run.

# Waits up to 5 s for a program started in the background to write its
# first line to FILE (the simulated slave prints its terminal's path), and
# prints that line.
first_line() {
    tries=0
    until [ -s "$1" ]; do
        tries=$((tries + 1))
        if [ $tries -gt 100 ]; then
            echo "nothing appeared in $1 within 5 s" >&2
            return 1
        fi
        sleep 0.05
    done
    head -n 1 "$1"
}
