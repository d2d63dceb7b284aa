#!/bin/sh
# Prints the release's bill of materials, CycloneDX 1.5 JSON, from the
# build's own facts (build/release/*/release-facts.txt, after
# scripts/release/build-binaries.sh) and the files in DIST: every program file of
# every architecture with its SHA256, what it depends on (the libmodbus it
# contains, linked statically, and the glibc it needs at run time, with its
# minimum version), libmodbus's upstream version, Debian revision and
# patches (Debian's, by name, with the vulnerabilities they name, and the
# project's), the licences, and the source archives in DIST with their
# SHA256.
#   bom.sh DIST
set -eu
dist=$(cd "${1:?usage: bom.sh DIST}" && pwd -P)
cd "$(dirname "$0")/../.."
. scripts/dev/lib.sh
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
CVE='CVE-[0-9]\{4\}-[0-9]\{4,\}'
# The vulnerabilities a patch fixes: those its name or its header names,
# and those a changelog entry of the libmodbus tree names with a function
# that the patch's subject names (Debian's changelog says "CVE-2022-0367:
# Heap-based buffer overflow in modbus_reply()" where the patch, taken from
# upstream, names no CVE).
cves() {
    { echo "${1##*/}"; sed '/^---$/q' "$1"; } | grep -o "$CVE" || true
    subject=$(sed -n 's/^Subject: *//p' "$1" | head -n 1)
    grep "$CVE.*[a-z_]*()" "$tree/debian/changelog" 2>/dev/null | while IFS= read -r line; do
        function=$(printf '%s\n' "$line" | grep -o '[a-z_]*()' | head -n 1)
        case $subject in
        "${function%()}:"*) printf '%s\n' "$line" | grep -o "$CVE" ;;
        esac
    done
}
# The upstream commit a patch comes from: git format-patch's From line, or
# the cherry-pick's note.
upstream_commit() {
    sed -n -e 's/^From \([0-9a-f]\{40\}\) .*/\1/p' \
        -e 's/^(cherry picked from commit \([0-9a-f]\{7,40\}\))$/\1/p' "$1" | head -n 1
}
# A patch: Debian's (a backport of upstream's commit when its header names
# one) or the project's.
patch_entry() {
    origin=$(upstream_commit "$1")
    type=unofficial
    [ -z "$origin" ] || type=backport
    cves "$1" | sort -u | jq -R . | jq -s --arg type "$type" --arg url "$2" \
        '{type: $type, diff: {url: $url},
          resolves: [.[] | {type: "security", id: .,
            source: {name: "NVD", url: ("https://nvd.nist.gov/vuln/detail/" + .)}}]}
         | if .resolves == [] then del(.resolves) else . end'
}
# The upstream commit a backported patch comes from, for the pedigree.
commit_entry() {
    origin=$(upstream_commit "$1")
    [ -z "$origin" ] || jq -n --arg uid "$origin" --arg patch "$2" \
        '{uid: $uid, url: ("https://github.com/stephane/libmodbus/commit/" + $uid),
          message: ("backported as " + $patch)}'
}

# The libmodbus every preset compiled (release.sh checks there is one).
set -- build/release/*/release-facts.txt
first=$1
upstream=$(facts libmodbus-version "$first")
debian=$(facts libmodbus-debian-version "$first")
tree=$(facts libmodbus-source "$first")
dsc=$(facts libmodbus-dsc "$first")
modified=$(facts libmodbus-modified "$first")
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
commits=$(sed -e '/^#/d' -e '/^$/d' "$tree/debian/patches/series" | while IFS= read -r p; do
    commit_entry "$tree/debian/patches/$p" "$debian_tar#debian/patches/$p"
done)

glibcs=$(cat build/release/*/release-facts.txt | sed -n 's/^min-glibc //p' | sort -u)

# Where the vulnerabilities that Debian's changelog names for libmodbus lie
# and no patch of the tree fixes (NVD's descriptions): a flaw in code the
# link leaves out of every program cannot be reached.
affected_function() {
    case $1 in
    CVE-2019-14462 | CVE-2019-14463) echo modbus_reply ;;
    esac
}
# The programs as linked, before stripping, hold their symbols.
linked_programs() {
    for facts_file in build/release/*/release-facts.txt; do
        ls "${facts_file%/*}"/tool/rtu_read_reg "${facts_file%/*}"/tool/rtu_write_reg
    done
}
vulnerability() {
    fixes=$(printf '%s\n' "$patches" | jq -r --arg id "$1" \
        'select(.resolves // [] | any(.id == $id)) | .diff.url')
    function=$(affected_function "$1")
    if [ -n "$fixes" ]; then
        state=resolved
        detail="fixed by $(printf '%s\n' "$fixes" | tr '\n' ' ' | sed 's/ $//')"
    elif [ -n "$function" ] && ! linked_programs | xargs nm | grep -q " T $function\$"; then
        state=not_affected
        detail="the flaw is in $function, which no program links (nm lists no $function in any)"
    else
        state=in_triage
        detail="named in Debian's changelog of libmodbus; not yet analysed"
    fi
    jq -n --arg id "$1" --arg state "$state" --arg detail "$detail" --arg function "$function" \
        '{id: $id, source: {name: "NVD", url: ("https://nvd.nist.gov/vuln/detail/" + $id)},
          analysis: ({state: $state, detail: $detail}
            + if $state == "not_affected" then {justification: "code_not_present"} else {} end),
          affects: [{ref: "libmodbus"}]}
         + if $function != "" then {properties: [{name: "rtu-register-tools:absent-symbol",
             value: $function}]} else {} end'
}
vulnerabilities=$({
    printf '%s\n' "$patches" | jq -r '.resolves // [] | .[].id'
    grep -o "$CVE" "$tree/debian/changelog" 2>/dev/null || true
} | sort -u | while IFS= read -r id; do
    vulnerability "$id"
done)

# Who supplies the programs: the release's maintainer, when it is signed.
if [ -n "${RTU_MAINTAINER:-}" ]; then
    supplier=$(jq -n --arg m "$RTU_MAINTAINER" \
        '{name: ($m | sub(" <.*"; "")), contact: [{email: ($m | capture("<(?<e>[^>]*)>").e)}]}')
else
    supplier='{"name": "no named maintainer (an unsigned build)"}'
fi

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
                --arg hash "$(sha256 "$f")" --arg glibc "$glibc" --argjson supplier "$supplier" \
                '{type: "file", "bom-ref": $name, name: $name, version: $version,
                  hashes: [{alg: "SHA-256", content: $hash}],
                  supplier: $supplier,
                  purl: ("pkg:generic/rtu-register-tools/" + ($name | sub(".*/"; "")) + "@"
                    + $version + "?arch=" + $arch),
                  licenses: [{expression:
                    "BSD-2-Clause AND LGPL-2.1-or-later AND GPL-3.0-or-later WITH GCC-exception-3.1"}],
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
    --arg upstream "$upstream" --arg debian "$debian" --arg modified "$modified" \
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
    --argjson commits "$(printf '%s\n' "$commits" | jq -s .)" \
    --argjson vulnerabilities "$(printf '%s\n' "$vulnerabilities" | jq -s .)" \
    --argjson supplier "$supplier" --arg jq_version "$(jq --version)" \
    '{
      bomFormat: "CycloneDX", specVersion: "1.5", serialNumber: ("urn:uuid:" + $uuid), version: 1,
      metadata: {
        timestamp: $time,
        authors: [$supplier | {name} + if .contact then {email: .contact[0].email} else {} end],
        supplier: $supplier,
        tools: {components: [
          {type: "application", name: "bom.sh", version: $version,
           supplier: {name: "rtu-register-tools"},
           description: "scripts/release/bom.sh of rtu-register-tools, from the facts of the build"},
          {type: "application", name: "jq", version: ($jq_version | sub("^jq-"; "")),
           supplier: {name: "Debian"}, purl: ("pkg:deb/debian/jq@" + ($jq_version | sub("^jq-"; "")))}]},
        component: {type: "application", "bom-ref": $project, name: $project, version: $version,
          supplier: $supplier,
          purl: ("pkg:generic/rtu-register-tools@" + $version),
          licenses: [{license: {id: "BSD-2-Clause"}}],
          externalReferences: $project_refs}
      },
      components: ($programs + [
        ("pkg:deb/debian/libmodbus@" + ($debian | @uri) + "?arch=source") as $debian_purl |
        {type: "library", "bom-ref": "libmodbus", name: "libmodbus", version: $debian,
         description: ("libmodbus " + $upstream + " from Debian source package " + $debian
           + " with the project patch, linked statically into the programs"),
         scope: "required",
         supplier: {name: "Debian", url: ["https://www.debian.org/"]},
         licenses: [{license: {id: "LGPL-2.1-or-later"}}],
         purl: $debian_purl,
         cpe: ("cpe:2.3:a:libmodbus:libmodbus:" + $upstream + ":*:*:*:*:*:*:*"),
         properties: [{name: "rtu-register-tools:linked", value: "statically"},
           {name: "rtu-register-tools:modified", value: (if $modified == "ON" then "yes" else "no" end)}],
         externalReferences: $libmodbus_sources,
         pedigree: {
           ancestors: [{type: "library", name: "libmodbus", version: $upstream,
             purl: ("pkg:github/stephane/libmodbus@v" + $upstream)}],
           commits: $commits,
           patches: $patches}}
        # A tree changed from its .dsc is a library of whoever changed it:
        # Debian is its ancestor, not its supplier, and its purl no Debian one.
        | if $modified == "ON" then
            .version = $debian + "+modified"
            | .description = ("a MODIFIED libmodbus " + $upstream + ", changed from Debian source package "
                + $debian + " (its src/ differs from what the .dsc unpacks to), with the project patch,"
                + " linked statically into the programs")
            | .supplier = $supplier
            | .purl = ("pkg:generic/libmodbus@" + ($debian | @uri) + "%2Bmodified")
            | .pedigree.ancestors += [{type: "library", name: "libmodbus", version: $debian,
                purl: $debian_purl}]
            | .pedigree.notes = "changed by its builder from the Debian source package; the patches listed are those it was changed from"
          else . end
      ] + [$glibcs[] |
        {type: "library", "bom-ref": ("glibc-" + .), name: "glibc", version: .,
         description: ("the C library the programs load at run time: glibc " + . + " or later"),
         scope: "required",
         supplier: {name: "glibc, from the GNU project (the C library of the board)",
           url: ["https://www.gnu.org/software/libc/"]},
         purl: ("pkg:generic/gnu/glibc@" + .),
         licenses: [{license: {id: "LGPL-2.1-or-later"}}],
         properties: [{name: "rtu-register-tools:linked", value: "dynamically, not included"},
           {name: "rtu-register-tools:minimum-version", value: .}]}]),
      dependencies: ([$programs[] | {ref: ."bom-ref",
          dependsOn: ["libmodbus", ("glibc-" + (.properties[] |
            select(.name == "rtu-register-tools:needs-glibc") | .value))]}]
        + [{ref: $project, dependsOn: [$programs[] | ."bom-ref"]}]
        + [{ref: "libmodbus", dependsOn: []}]
        + [$glibcs[] | {ref: ("glibc-" + .), dependsOn: []}]),
      compositions: [
        {aggregate: "complete", assemblies: [$project, ($programs[] | ."bom-ref")],
         dependencies: [$project, ($programs[] | ."bom-ref"), "libmodbus"]},
        {aggregate: "unknown", dependencies: [$glibcs[] | "glibc-" + .]}],
      vulnerabilities: $vulnerabilities
    }'
