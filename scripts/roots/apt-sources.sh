#!/bin/sh
# Prints the binary ("deb") entries apt actually uses, wherever they are
# configured, as deb822 stanzas (scripts/roots/roots.sh copies them into the
# fresh roots):
#   apt-sources.sh
# apt itself reports which file and entry each of its package indexes comes
# from, so a mirror's own .list or .sources file is found as well as Debian's
# debian.sources. One-line entries are converted to deb822, keeping their
# options (signed-by, arch, ...).
set -eu

# Each entry once: "file:line" for one-line files, "file:stanza" for deb822.
# shellcheck disable=SC2016 # apt's fields, not the shell's
apt-get indextargets --no-release-info --format '$(TARGET_OF) $(SOURCESENTRY)' 'Created-By: Packages' |
    awk '$1 == "deb" { print $2 }' | sort -u |
    while IFS= read -r entry; do
        file=${entry%:*}
        number=${entry##*:}
        case $file in
        *.sources)
            # Stanzas count from 1; comment lines and comment-only paragraphs
            # do not count, as in apt's own parser.
            awk -v want="$number" '
                /^[ \t]*$/ { if (seen) { n++; seen = 0 } next }
                /^#/ { next }
                { if (!seen) seen = 1 }
                n + 1 == want {
                    if (tolower($0) ~ /^types:/) print "Types: deb"
                    else print
                }
                END { print "" }' "$file"
            ;;
        *)
            sed -n "${number}p" "$file" | awk '
                # deb [opt=value ...] uri suite [component ...]
                {
                    sub(/#.*/, "")
                    i = 2
                    opts = ""
                    if ($i ~ /^\[/) {
                        while (i <= NF) {
                            opts = opts " " $i
                            if ($i ~ /\]$/) break
                            i++
                        }
                        i++
                        gsub(/^ *\[ *| *\] *$/, "", opts)
                    }
                    print "Types: deb"
                    print "URIs: " $i
                    print "Suites: " $(i + 1)
                    comps = ""
                    for (j = i + 2; j <= NF; j++) comps = comps " " $j
                    if (comps != "") print "Components:" comps
                    nopt = split(opts, o, " ")
                    for (k = 1; k <= nopt; k++) {
                        eq = index(o[k], "=")
                        key = substr(o[k], 1, eq - 1)
                        value = substr(o[k], eq + 1)
                        suffix = ""
                        if (key ~ /\+$/) { suffix = "-Add"; sub(/\+$/, "", key) }
                        if (key ~ /-$/) { suffix = "-Remove"; sub(/-$/, "", key) }
                        if (key == "arch") key = "Architectures"
                        else if (key == "lang") key = "Languages"
                        else if (key == "target") key = "Targets"
                        gsub(/,/, " ", value)
                        print key suffix ": " value
                    }
                    print ""
                }'
            ;;
        esac
    done
