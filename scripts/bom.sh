#!/bin/sh
# Prints the release's bill of materials, CycloneDX 1.5 JSON, from the
# build's own facts (build/release/*/release-facts.txt, after
# scripts/release-build.sh) and the files in DIST: every program file of
# every architecture with its SHA256, what it depends on (the libmodbus it
# contains, linked statically, and the glibc it needs at run time, with its
# minimum version), libmodbus's upstream version, Debian revision and
# patches (Debian's, by name, with the vulnerabilities they name, and the
# project's), the licences, and the source archives in DIST with their
# SHA256.
#   bom.sh DIST
set -eu
dist=$(cd "${1:?usage: bom.sh DIST}" && pwd -P)
cd "$(dirname "$0")/.."
. scripts/lib.sh
export LC_ALL=C

release_facts
project=rtu-register-tools
facts() {
    sed -n "s/^$1 //p" "$2"
}
sha256() {
    sha256sum "$1" | cut -d' ' -f1
}
# A reference of TYPE to a file of DIST: its name and SHA256.
file_ref() {
    jq -n --arg type "$1" --arg url "$2" --arg hash "$(sha256 "$dist/$2")" --arg comment "$3" \
        '{type: $type, url: $url, comment: $comment,
          hashes: [{alg: "SHA-256", content: $hash}]}'
}
# The vulnerabilities a patch says it fixes, in its name or its header.
cves() {
    { echo "${1##*/}"; sed '/^---$/q' "$1"; } | grep -o 'CVE-[0-9]\{4\}-[0-9]\{4,\}' | sort -u
}
# A patch: Debian's (a cherry-pick from upstream when its header says so)
# or the project's.
patch_entry() {
    type=unofficial
    ! grep -q '^(cherry picked from commit' "$1" || type=cherry-pick
    cves "$1" | jq -R . | jq -s --arg type "$type" --arg url "$2" \
        '{type: $type, diff: {url: $url},
          resolves: [.[] | {type: "security", id: .,
            source: {name: "NVD", url: ("https://nvd.nist.gov/vuln/detail/" + .)}}]}
         | if .resolves == [] then del(.resolves) else . end'
}

# The libmodbus every preset compiled (release.sh checks there is one).
set -- build/release/*/release-facts.txt
first=$1
upstream=$(facts libmodbus-version "$first")
debian=$(facts libmodbus-debian-version "$first")
tree=$(facts libmodbus-source "$first")
dsc=$(facts libmodbus-dsc "$first")
dsc=${dsc##*/}
debian_tar=libmodbus_${debian#*:}.debian.tar.xz
orig=libmodbus_$upstream.orig.tar.gz
source_archive=$project-$version.tar.gz

patches=$(
    sed -e '/^#/d' -e '/^$/d' "$tree/debian/patches/series" | while IFS= read -r p; do
        patch_entry "$tree/debian/patches/$p" "$debian_tar#debian/patches/$p"
    done
    facts patch "$first" | while IFS= read -r p; do
        patch_entry "$p" "$source_archive#patches/${p##*/}"
    done
)

glibcs=$(cat build/release/*/release-facts.txt | sed -n 's/^min-glibc //p' | sort -u)

# The program files, as the .tar.gz holds them (the .deb has the same in
# /usr/bin).
programs=$(
    for facts_file in build/release/*/release-facts.txt; do
        dir=${facts_file%/*}
        arch=$(facts arch "$facts_file")
        glibc=$(facts min-glibc "$facts_file")
        name=${project}_${version}_$arch
        for f in "$dir/tar/$name"/bin/*; do
            jq -n --arg name "$name/bin/${f##*/}" --arg version "$version" --arg arch "$arch" \
                --arg hash "$(sha256 "$f")" --arg glibc "$glibc" \
                '{type: "file", "bom-ref": $name, name: $name, version: $version,
                  hashes: [{alg: "SHA-256", content: $hash}],
                  licenses: [{expression: "BSD-2-Clause AND LGPL-2.1-or-later"}],
                  properties: [{name: "rtu-register-tools:architecture", value: $arch},
                    {name: "rtu-register-tools:package",
                     value: ($name | sub("/bin/"; ".deb:/usr/bin/"))},
                    {name: "rtu-register-tools:needs-glibc", value: $glibc}]}'
        done
    done
)

uuid=$(printf '%s %s %s' "$project" "$version" "$commit" | sha1sum |
    sed 's/^\(.\{8\}\)\(.\{4\}\).\(.\{3\}\).\(.\{3\}\)\(.\{12\}\).*/\1-\2-5\3-8\4-\5/')

jq -n --arg project "$project" --arg version "$version" --arg commit "$commit" \
    --arg uuid "$uuid" --arg time "$(date -u -d "@$SOURCE_DATE_EPOCH" +%Y-%m-%dT%H:%M:%SZ)" \
    --arg upstream "$upstream" --arg debian "$debian" \
    --argjson project_refs "$({
        file_ref distribution "$source_archive" \
            "the project's source at commit $commit, with its libmodbus patch and the build that links the programs"
        file_ref build-meta "${project}_$version.buildinfo" \
            "the build environment: tool versions and the sysroot packages"
    } | jq -s .)" \
    --argjson libmodbus_sources "$({
        file_ref distribution "$dsc" "Debian's source package of libmodbus, as the programs were linked from it"
        file_ref distribution "$orig" "upstream's source of libmodbus $upstream, part of Debian's source package"
        file_ref distribution "$debian_tar" "Debian's changes and patches, part of Debian's source package"
    } | jq -s .)" \
    --argjson patches "$(printf '%s\n' "$patches" | jq -s .)" \
    --argjson programs "$(printf '%s\n' "$programs" | jq -s .)" \
    --argjson glibcs "$(printf '%s\n' "$glibcs" | jq -R . | jq -s .)" \
    '{
      bomFormat: "CycloneDX", specVersion: "1.5", serialNumber: ("urn:uuid:" + $uuid), version: 1,
      metadata: {
        timestamp: $time,
        component: {type: "application", "bom-ref": $project, name: $project, version: $version,
          licenses: [{license: {id: "BSD-2-Clause"}}],
          externalReferences: $project_refs}
      },
      components: ($programs + [
        {type: "library", "bom-ref": "libmodbus", name: "libmodbus", version: $debian,
         description: ("libmodbus " + $upstream + " from Debian source package " + $debian
           + " with the project patch, linked statically into the programs"),
         scope: "required",
         licenses: [{license: {id: "LGPL-2.1-or-later"}}],
         purl: ("pkg:deb/debian/libmodbus@" + ($debian | @uri) + "?arch=source"),
         properties: [{name: "rtu-register-tools:linked", value: "statically"}],
         externalReferences: $libmodbus_sources,
         pedigree: {
           ancestors: [{type: "library", name: "libmodbus", version: $upstream,
             purl: ("pkg:github/stephane/libmodbus@v" + $upstream)}],
           patches: $patches}}
      ] + [$glibcs[] |
        {type: "library", "bom-ref": ("glibc-" + .), name: "glibc", version: .,
         description: ("the C library the programs load at run time: glibc " + . + " or later"),
         scope: "required",
         licenses: [{license: {id: "LGPL-2.1-or-later"}}],
         properties: [{name: "rtu-register-tools:linked", value: "dynamically, not included"},
           {name: "rtu-register-tools:minimum-version", value: .}]}]),
      dependencies: ([$programs[] | {ref: ."bom-ref",
          dependsOn: ["libmodbus", ("glibc-" + (.properties[] |
            select(.name == "rtu-register-tools:needs-glibc") | .value))]}]
        + [{ref: $project, dependsOn: [$programs[] | ."bom-ref"]}])
    }'
