#!/usr/bin/env bash
# The Windows build's third-party libraries, cross-built for
# x86_64-w64-mingw32 from Debian's own source packages: yaml-cpp (CMake, the
# project's toolchain file) and libffi (configure --host), each at the version
# of the installed libyaml-cpp-dev / libffi-dev, so that the Windows halvod
# reads the same YAML and calls through the same libffi as the Linux one.
#
# The sources come with apt-get source through a build-local apt setup: a
# deb-src entry for each Debian archive the machine's own deb lines name, its
# own package lists and cache, so the machine's apt configuration is left as
# it is. A library whose installed version the archive no longer offers is
# refused (no other version is built). Installed into PREFIX (DLLs and
# licences in PREFIX/bin, import libraries, headers and CMake/pkg-config files
# beside them); a stamp naming each version makes a second run a no-op.
#
# Usage: scripts/windows-deps.sh [--prefix DIR] [--help]
#   --prefix DIR   install here (default: build/windows-deps/prefix); the
#                  sources, builds and logs go to DIR/.. (work folder)
# Environment: JOBS (build parallelism, default: nproc).
set -euo pipefail

usage() { sed -n '2,19p' "$0" | sed 's/^# \{0,1\}//'; }

root=$(cd "$(dirname "$0")/.." && pwd)
prefix=$root/build/windows-deps/prefix
while (($#)); do
  case $1 in
    --help | -h) usage; exit 0 ;;
    --prefix)
      [[ $# -ge 2 ]] || { echo "windows-deps.sh: --prefix needs a folder" >&2; exit 2; }
      prefix=$2; shift 2 ;;
    *) echo "windows-deps.sh: unknown argument '$1' (try --help)" >&2; exit 2 ;;
  esac
done
mkdir -p "$prefix"
prefix=$(cd "$prefix" && pwd)
work=$(dirname "$prefix")
jobs=${JOBS:-$(nproc)}
triple=x86_64-w64-mingw32

say() { echo "windows-deps: $*" >&2; }
fail() { say "$*"; exit 1; }

# --- what to build: source package, the installed package that pins its
# version, and the file holding its licence in the source tree
libs=("yaml-cpp libyaml-cpp-dev LICENSE" "libffi libffi-dev LICENSE")

# The source version of installed package $1 (a binary rebuild's "+bN" is
# not part of it), empty when not installed.
installed_source_version() {
  dpkg-query -W -f='${db:Status-Status} ${source:Version}\n' "$1" 2>/dev/null |
    sed -n 's/^installed //p'
}

# What a stamp says: the version and how it was built. Raise `recipe` when
# the build steps below change, so that the next run builds again.
recipe=1
stamp_text() { echo "$1 $2 from Debian's source package, built for $triple (recipe $recipe)"; }

todo=()
for entry in "${libs[@]}"; do
  read -r src dev _ <<<"$entry"
  version=$(installed_source_version "$dev")
  [[ -n $version ]] || fail "$dev is not installed (scripts/install-deps.sh installs it)"
  stamp=$prefix/stamps/$src-$version
  [[ -f $stamp && $(cat "$stamp") == "$(stamp_text "$src" "$version")" ]] ||
    todo+=("$entry $version")
done
if ((${#todo[@]} == 0)); then
  say "yaml-cpp and libffi for $triple up to date in $prefix"
  exit 0
fi

for tool in apt-get apt-cache dpkg-source cmake make "$triple-gcc-posix" "$triple-g++-posix"; do
  command -v "$tool" >/dev/null || fail "$tool not found (scripts/install-deps.sh --windows installs it)"
done

# --- a build-local apt setup: deb-src for the Debian archives of the
# machine's deb lines (one-line lists and deb822 .sources files alike)
apt_dir=$work/apt
rm -rf "$apt_dir"
mkdir -p "$apt_dir/sources.list.d" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
: >"$apt_dir/sources.list"
{
  shopt -s nullglob
  for list in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [[ -f $list ]] || continue
    sed -n 's/^[[:space:]]*deb[[:space:]]\(.*debian.*\)$/deb-src \1/p' "$list"
  done
} >"$apt_dir/sources.list"
for file in /etc/apt/sources.list.d/*.sources; do
  [[ -f $file ]] || continue
  # One stanza per paragraph: kept when it has a deb type, names a Debian
  # archive and is not disabled; its Types become deb-src.
  awk 'BEGIN { RS = ""; ORS = "\n\n" }
       /(^|\n)Types:[^\n]*(^|[ \t])deb([ \t]|\n|$)/ && /(^|\n)URIs:[^\n]*debian/ &&
       !/(^|\n)Enabled:[ \t]*no/ {
         sub(/(^|\n)Types:[^\n]*/, "\nTypes: deb-src"); sub(/^\n/, ""); print
       }' "$file" >"$apt_dir/sources.list.d/$(basename "$file")"
done
if ! grep -qs '^deb-src\|^Types: deb-src' "$apt_dir/sources.list" "$apt_dir"/sources.list.d/*; then
  fail "no Debian archive among the machine's apt sources (/etc/apt/sources.list*)"
fi
apt_opts=(-o "Dir::Etc::SourceList=$apt_dir/sources.list"
  -o "Dir::Etc::SourceParts=$apt_dir/sources.list.d"
  -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache")
say "reading the source package lists of the machine's Debian archives"
apt-get "${apt_opts[@]}" -qq update >"$work/apt-update.log" 2>&1 ||
  { cat "$work/apt-update.log" >&2; fail "apt-get update (deb-src) failed"; }

# The toolchain file of the project, which also lets Wine run what is built.
toolchain=$root/cmake/toolchain-mingw64.cmake

build_yaml_cpp() {  # $1 source tree, $2 build folder, $3 log
  cmake -S "$1" -B "$2" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DYAML_BUILD_SHARED_LIBS=ON -DYAML_CPP_BUILD_TESTS=OFF \
    -DYAML_CPP_BUILD_TOOLS=OFF -DYAML_CPP_BUILD_CONTRIB=ON >"$3" 2>&1 &&
    cmake --build "$2" -j "$jobs" >>"$3" 2>&1 &&
    cmake --install "$2" >>"$3" 2>&1
}

build_libffi() {  # $1 source tree, $2 build folder, $3 log
  mkdir -p "$2"
  (cd "$2" && "$1/configure" --host="$triple" CC="$triple-gcc-posix" --prefix="$prefix" \
    --enable-shared --disable-static --disable-docs --disable-multi-os-directory) >"$3" 2>&1 &&
    make -C "$2" -j "$jobs" >>"$3" 2>&1 &&
    make -C "$2" install >>"$3" 2>&1
}

mkdir -p "$work/src" "$prefix/stamps" "$prefix/bin"
for entry in "${todo[@]}"; do
  read -r src dev licence version <<<"$entry"
  start=$SECONDS
  offered=$(apt-cache "${apt_opts[@]}" showsrc "$src" 2>/dev/null | sed -n 's/^Version: //p' |
    sort -u | tr '\n' ' ' | sed 's/ $//')
  if [[ " $offered " != *" $version "* ]]; then
    fail "the installed $dev is $src $version, but the Debian archive offers the source of" \
      "$src ${offered:-in no version}; upgrade $dev to a version the archive has" \
      "(apt-get install $dev) and run again"
  fi
  dl=$work/src/$src-$version
  rm -rf "$dl"
  mkdir -p "$dl"
  # As root, apt fetches as its own unprivileged user, who must be able to
  # write the download folder.
  if [[ $(id -u) -eq 0 ]] && id _apt >/dev/null 2>&1; then chown _apt "$dl"; fi
  (cd "$dl" && apt-get "${apt_opts[@]}" -qq --download-only source "$src=$version") \
    >"$work/$src-download.log" 2>&1 ||
    { cat "$work/$src-download.log" >&2; fail "apt-get source $src=$version failed"; }
  # Unpacked with Debian's patches applied, as Debian builds it.
  (cd "$dl" && dpkg-source -x ./*.dsc tree) >>"$work/$src-download.log" 2>&1 ||
    { cat "$work/$src-download.log" >&2; fail "dpkg-source could not unpack $src $version"; }
  log=$work/$src-build.log
  say "building $src $version for $triple (log: $log)"
  rm -rf "$work/build-$src"
  case $src in
    yaml-cpp) build_yaml_cpp "$dl/tree" "$work/build-$src" "$log" ;;
    libffi) build_libffi "$dl/tree" "$work/build-$src" "$log" ;;
  esac || { tail -n 40 "$log" >&2; fail "building $src $version failed"; }
  # The licence and Debian's copyright file beside the DLL.
  cp "$dl/tree/$licence" "$prefix/bin/$src-LICENSE.txt"
  cp "$dl/tree/debian/copyright" "$prefix/bin/$src-copyright.txt"
  rm -f "$prefix/stamps/$src-"*
  stamp_text "$src" "$version" >"$prefix/stamps/$src-$version"
  say "$src $version built in $((SECONDS - start)) s"
done
