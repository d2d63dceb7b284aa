#!/bin/sh
# Publishes .deb files in the signed apt repository REPO, made by Debian's
# apt-ftparchive: the files go into REPO/pool/, and the indexes are written
# anew over every package the pool holds, so that a later release added to a
# served repository keeps the earlier versions installable (pinning):
# dists/SUITE/main/binary-ARCH/Packages, .gz and .xz for every architecture
# in the pool, dists/SUITE/Release dated SOURCE_DATE_EPOCH, InRelease and
# Release.gpg signed by RTU_RELEASE_KEY, and REPO/KEYRING, the key's public
# part for /etc/apt/keyrings/. The same files and SOURCE_DATE_EPOCH give the
# same bytes, the signatures aside.
#   apt-repo.sh REPO DEB...
# RTU_RELEASE_KEY and SOURCE_DATE_EPOCH must be set (scripts/release/release.sh sets
# both); GNUPGHOME is gpg's.
set -eu
repo=${1:?usage: apt-repo.sh REPO DEB...}
shift
[ $# -gt 0 ] || { echo "usage: apt-repo.sh REPO DEB..." >&2; exit 2; }
: "${RTU_RELEASE_KEY:?apt-repo.sh: RTU_RELEASE_KEY names no key: an apt repository is signed or not made}"
: "${SOURCE_DATE_EPOCH:?apt-repo.sh: SOURCE_DATE_EPOCH must date the Release file}"

# One suite for every Debian release: the programs need only glibc 2.17.
suite=stable
component=main
origin=rtu-register-tools
description="rtu_read_reg and rtu_write_reg, Modbus RTU register tools"
keyring=rtu-register-tools-archive-keyring.gpg

# Byte order for every listing below.
export LC_ALL=C

# Whatever the releaser's umask, the web server can read every file.
umask 022
mkdir -p "$repo/pool"
cp "$@" "$repo/pool/"
cd "$repo"
chmod 644 pool/*.deb

rm -rf "dists/$suite"
archs=$(for deb in pool/*.deb; do dpkg-deb -f "$deb" Architecture; done | sort -u | paste -sd' ' -)
for arch in $archs; do
    dir=dists/$suite/$component/binary-$arch
    mkdir -p "$dir"
    # One package at a time, in name order: apt-ftparchive would list a
    # directory in the order the file system keeps it.
    for deb in pool/*_"$arch".deb; do
        apt-ftparchive packages "$deb"
    done >"$dir/Packages"
    gzip -9nk "$dir/Packages"
    xz -k "$dir/Packages"
done

# apt-ftparchive would date the Release file now.
date=$(date -u -d "@$SOURCE_DATE_EPOCH" '+%a, %d %b %Y %H:%M:%S UTC')
apt-ftparchive \
    -o APT::FTPArchive::Release::Date="$date" \
    -o APT::FTPArchive::Release::Origin="$origin" \
    -o APT::FTPArchive::Release::Label="$origin" \
    -o APT::FTPArchive::Release::Suite="$suite" \
    -o APT::FTPArchive::Release::Codename="$suite" \
    -o APT::FTPArchive::Release::Architectures="$archs" \
    -o APT::FTPArchive::Release::Components="$component" \
    -o APT::FTPArchive::Release::Description="$description" \
    release "dists/$suite" >"dists/$suite/Release.new"
mv "dists/$suite/Release.new" "dists/$suite/Release"

gpg --batch --yes --local-user "$RTU_RELEASE_KEY" --clearsign \
    --output "dists/$suite/InRelease" "dists/$suite/Release"
gpg --batch --yes --local-user "$RTU_RELEASE_KEY" --detach-sign \
    --output "dists/$suite/Release.gpg" "dists/$suite/Release"
gpg --batch --export "$RTU_RELEASE_KEY" >"$keyring.new"
mv "$keyring.new" "$keyring"
