#!/usr/bin/env bash
# Checks the desktop integration and the Debian package of a built tree.
#   packaging-test.sh validate|install|deb|guard <source dir> <build dir> <version>
#     validate  desktop entry and metainfo pass desktop-file-validate and
#               appstreamcli
#     install   `cmake --install` into a staging folder installs exactly the
#               expected files, and the icons are the window's artwork
#     deb       `cpack -G DEB` builds a package with the expected fields,
#               dependencies and files, which lintian passes
#     guard     a release configure or a package for a server on loopback
#               stops unless allowed; the udev folder of an install into /usr
set -euo pipefail

check=$1
src=$2
build=$3
version=$4

app_id=io.github.arcadestick.UpdateTool
package=arcade-stick-update-tool
icon_sizes=(16 24 32 48 64 96 128 256)
window_icon=$src/src/resources/Application.ico
overrides=$src/packaging/$package.lintian-overrides

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

cache_value() {
  sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"
}

# Every file the program installs into /usr, relative to the root; nothing
# else may be installed (no test programs, no virtual stick). The udev rule's
# folder is relative to the prefix unless the build chose an absolute one.
expected_files() {
  local udev_dir
  udev_dir=$(cache_value STICK_UDEV_RULES_DIR)
  case "$udev_dir" in
    /*) echo "${udev_dir#/}/60-arcade-stick.rules" ;;
    *) echo "usr/$udev_dir/60-arcade-stick.rules" ;;
  esac
  {
    echo bin/$package
    echo share/applications/$app_id.desktop
    echo share/metainfo/$app_id.metainfo.xml
    for n in "${icon_sizes[@]}"; do
      echo "share/icons/hicolor/${n}x$n/apps/$package.png"
    done
    echo share/icons/hicolor/scalable/apps/$package.svg
    echo share/man/man1/$package.1.gz
    for doc in copyright changelog.Debian.gz troubleshooting.md.gz; do
      echo share/doc/$package/$doc
    done
    echo share/lintian/overrides/$package
  } | sed 's|^|usr/|'
}

compare_lists() {
  local what=$1 expected=$2 actual=$3
  diff -u "$expected" "$actual" >"$work/list.diff" ||
    fail "$what differs from the expected list:"$'\n'"$(cat "$work/list.diff")"
}

check_validate() {
  desktop-file-validate "$src/packaging/$app_id.desktop" ||
    fail "desktop-file-validate rejects the desktop entry"
  appstreamcli validate --no-net "$src/packaging/$app_id.metainfo.xml" ||
    fail "appstreamcli rejects the metainfo"
}

# Each size the .ico holds must be that very image, as both come from the
# same drawings; the others only need the right size.
check_icons() {
  local icons=$1/usr/share/icons/hicolor n frame=0 size
  for n in "${icon_sizes[@]}"; do
    size=$(identify -format '%wx%h' "$icons/${n}x$n/apps/arcade-stick-update-tool.png")
    [ "$size" = "${n}x$n" ] || fail "the ${n}x$n icon is $size"
  done
  while read -r size; do
    compare -metric AE -fuzz 2% "$window_icon[$frame]" \
      "$icons/$size/apps/arcade-stick-update-tool.png" null: 2>/dev/null ||
      fail "the $size icon is not the $size image of Application.ico"
    frame=$((frame + 1))
  done < <(identify -format '%wx%h\n' "$window_icon")
  cmp -s "$src/src/resources/Application.svg" "$icons/scalable/apps/$package.svg" ||
    fail "the scalable icon is not Application.svg"
}

# The installed entry must start the installed program with an installed icon.
check_desktop_links() {
  local root=$1/usr entry=$1/usr/share/applications/$app_id.desktop exec icon
  exec=$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$entry")
  icon=$(sed -n 's/^Icon=//p' "$entry")
  [ -x "$root/bin/$exec" ] || fail "Exec=$exec is not the installed program"
  [ -f "$root/share/icons/hicolor/48x48/apps/$icon.png" ] || fail "Icon=$icon is not installed"
  [ -f "$root/share/icons/hicolor/scalable/apps/$icon.svg" ] || fail "Icon=$icon has no scalable icon"
}

# The files the man page names (each .I line right after a .TP) are
# installed where it says.
check_man_page_paths() {
  local root=$1 page=$1/usr/share/man/man1/$package.1.gz path named=0
  while read -r path; do
    [ -f "$root$path" ] || fail "the man page names $path, which is not installed"
    named=$((named + 1))
  done < <(zcat "$page" | awk 'tp && /^\.I \// {print $2} {tp = /^\.TP/}' | sed 's/\\-/-/g')
  [ "$named" -gt 0 ] || fail "the man page names no installed file"
}

# Debian policy: documentation over 4 kB is compressed; copyright never is.
check_doc_compression() {
  local docs=$1/usr/share/doc/$package big
  big=$(find "$docs" -type f ! -name '*.gz' ! -name copyright -size +4096c)
  [ -z "$big" ] || fail "uncompressed documentation over 4 kB: $big"
}

# Staged as a package is: into /usr under DESTDIR, so that a rule folder
# outside the prefix lands in the stage too.
check_install() {
  local stage=$work/stage
  DESTDIR=$stage cmake --install "$build" --prefix /usr >"$work/install.log" ||
    fail "cmake --install failed:"$'\n'"$(cat "$work/install.log")"
  expected_files | sort >"$work/expected"
  (cd "$stage" && find . -type f -o -type l | sed 's|^\./||' | sort) >"$work/actual"
  compare_lists "the installed file list" "$work/expected" "$work/actual"
  check_icons "$stage"
  check_desktop_links "$stage"
  check_man_page_paths "$stage"
  check_doc_compression "$stage"
  appstreamcli validate-tree --no-net "$stage/usr" ||
    fail "appstreamcli rejects the installed tree"
}

deb_field() {
  dpkg-deb -f "$1" "$2"
}

check_deb_fields() {
  local deb=$1
  [ "$(deb_field "$deb" Package)" = $package ] || fail "wrong Package field"
  [ "$(deb_field "$deb" Version)" = "$version-$(cache_value STICK_PACKAGE_RELEASE)" ] ||
    fail "Version $(deb_field "$deb" Version) is not $version with the Debian revision"
  [ "$(deb_field "$deb" Architecture)" = "$(dpkg --print-architecture)" ] ||
    fail "wrong Architecture field"
  for field in Maintainer Section Description; do
    [ -n "$(deb_field "$deb" $field)" ] || fail "the $field field is empty"
  done
  grep -qF "<url type=\"homepage\">$(deb_field "$deb" Homepage)</url>" \
    "$src/packaging/$app_id.metainfo.xml" ||
    fail "Homepage '$(deb_field "$deb" Homepage)' is not the metainfo's homepage"
  # The chosen Qt's Widgets library and Wayland plugin.
  local qt widgets wayland
  qt=$(cache_value STICK_QT_MAJOR)
  case "$qt" in
    5) widgets=libqt5widgets5 wayland=qtwayland5 ;;
    6) widgets=libqt6widgets6 wayland=qt6-wayland ;;
    *) fail "unknown STICK_QT_MAJOR '$qt'" ;;
  esac
  [ "$(deb_field "$deb" Recommends)" = $wayland ] || fail "Recommends is not $wayland"
  local depends
  depends=$(deb_field "$deb" Depends)
  local libs=($widgets libusb-1.0-0)
  # Only a build with a signing key verifies signatures, and so links libsodium.
  grep -q '^UPDATE_SIGNING_KEY:STRING=.' "$build/CMakeCache.txt" && libs+=(libsodium23)
  for lib in "${libs[@]}"; do
    grep -Eq "(^|, )$lib( |,|$)" <<<"$depends" || fail "Depends lacks $lib: $depends"
  done
}

# Each override in the shipped file needs a reason: a comment right above it.
check_override_reasons() {
  awk '/^#/ {reason = 1; next} /^[[:space:]]*$/ {reason = 0; next}
       !reason {print FILENAME ":" FNR ": override without a reason: " $0; bad = 1}
       END {exit bad}' "$overrides" || fail "lintian overrides without a reason"
}

# lintian reads the overrides that the package ships; any error or warning
# left, and any override that no longer matches, fails.
check_lintian() {
  local deb=$1
  check_override_reasons
  lintian --fail-on error,warning --display-info "$deb" >"$work/lintian.log" 2>&1 ||
    fail "lintian:"$'\n'"$(cat "$work/lintian.log")"
  if grep -E '^[EW]: |(unused|mismatched)-override' "$work/lintian.log"; then
    fail "lintian reports the tags above"
  fi
}

# The test build talks to a server on loopback, which cpack refuses unless it
# is told that this is meant (see check_guard).
check_deb() {
  cpack -G DEB -B "$work/cpack" --config "$build/CPackConfig.cmake" \
    -D STICK_ALLOW_LOCAL_SERVER=ON >"$work/cpack.log" 2>&1 ||
    fail "cpack failed:"$'\n'"$(cat "$work/cpack.log")"
  local debs=("$work"/cpack/*.deb)
  [ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "cpack made no single .deb"
  local deb=${debs[0]}
  # A Qt 6 build's file name says so, beside the Qt 5 build's.
  local flavour=
  [ "$(cache_value STICK_QT_MAJOR)" = 5 ] || flavour=+qt$(cache_value STICK_QT_MAJOR)
  [ "$(basename "$deb")" = "${package}_$(deb_field "$deb" Version)${flavour}_$(deb_field "$deb" Architecture).deb" ] ||
    fail "unexpected package file name $(basename "$deb")"
  check_deb_fields "$deb"
  expected_files | sort >"$work/expected"
  dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | sed 's|^\./||' | sort >"$work/actual"
  compare_lists "the package's file list" "$work/expected" "$work/actual"
  dpkg-deb -x "$deb" "$work/unpacked"
  check_man_page_paths "$work/unpacked"
  check_doc_compression "$work/unpacked"
  check_lintian "$deb"
}

guard_message="which is this machine|which is the machine it is installed on"

# <what> pass|fail <cmake arguments...>: configures a tree without the test
# suites, which needs only the program's own packages.
configure_tree() {
  local what=$1 expect=$2
  tree=$work/tree-$what
  shift 2
  if cmake -S "$src" -B "$tree" -DSTICK_BUILD_TESTS=OFF "$@" >"$work/configure.log" 2>&1; then
    [ "$expect" = pass ] || fail "$what: configured:"$'\n'"$(cat "$work/configure.log")"
  else
    [ "$expect" = fail ] || fail "$what: did not configure:"$'\n'"$(cat "$work/configure.log")"
    grep -Eq "$guard_message" <(tr '\n' ' ' <"$work/configure.log" | tr -s ' ') ||
      fail "$what: failed without the guard's message:"$'\n'"$(cat "$work/configure.log")"
  fi
}

check_loopback_names() {
  cat >"$work/names.cmake" <<EOF
include($src/cmake/StickLoopback.cmake)
foreach(host localhost LocalHost localhost. updates.localhost [::1] ::1 0:0:0:0:0:0:0:1 ::
        ::ffff:127.0.0.1 127.0.0.1 127.45.6.7 127.1 0x7f.0.0.1 2130706433 0.0.0.0 0
        00177.0.0.1 000177.0.0.1 017700000001 0x7f000001 0177.1 ip6-localhost "")
  stick_host_is_loopback("\${host}" loopback)
  if(NOT loopback)
    message(SEND_ERROR "'\${host}' is not taken for loopback")
  endif()
endforeach()
foreach(host updates.example.com localhost.example.com 127.example.com 128.0.0.1
        10.0.0.1 192.168.1.127 fe80::1 ::2 2147483648 0200.0.0.1 0127.0.0.1 127.0.0.1.1)
  stick_host_is_loopback("\${host}" loopback)
  if(loopback)
    message(SEND_ERROR "'\${host}' is taken for loopback")
  endif()
endforeach()
EOF
  cmake -DSTICK_NUMERIC_HOST_PROGRAM="$(cache_value STICK_NUMERIC_HOST_PROGRAM)" \
    -P "$work/names.cmake" || fail "loopback names are misjudged"
}

check_guard() {
  check_loopback_names
  configure_tree release-localhost fail -DCMAKE_BUILD_TYPE=Release
  configure_tree minsizerel-127.0.0.2 fail -DCMAKE_BUILD_TYPE=MinSizeRel \
    -DUPDATE_SERVER_HOST=127.0.0.2
  configure_tree release-017700000001 fail -DCMAKE_BUILD_TYPE=Release \
    -DUPDATE_SERVER_HOST=017700000001
  configure_tree release-localhost-allowed pass -DCMAKE_BUILD_TYPE=Release \
    -DSTICK_ALLOW_LOCAL_SERVER=ON
  configure_tree relwithdebinfo-localhost pass -DCMAKE_BUILD_TYPE=RelWithDebInfo
  configure_tree release-usr pass -DCMAKE_BUILD_TYPE=Release \
    -DUPDATE_SERVER_HOST=updates.example.com -DCMAKE_INSTALL_PREFIX=/usr

  # Into /usr the rule goes where the system's udev reads it.
  local udevdir expected
  udevdir=$(pkg-config --variable=udevdir udev) || fail "pkg-config knows no udev"
  expected=${udevdir#/usr/}/rules.d
  grep -qxF "STICK_UDEV_RULES_DIR:INTERNAL=$expected" "$tree/CMakeCache.txt" ||
    fail "the udev folder for /usr is not $expected: $(grep STICK_UDEV "$tree/CMakeCache.txt")"

  if [ "$(cache_value UPDATE_SERVER_HOST)" = localhost ]; then
    if cpack -G DEB -B "$work/refused" --config "$build/CPackConfig.cmake" >"$work/cpack.log" 2>&1; then
      fail "cpack packaged a build for localhost"
    fi
    grep -Eq "$guard_message" <(tr '\n' ' ' <"$work/cpack.log" | tr -s ' ') ||
      fail "cpack failed without the guard's message:"$'\n'"$(cat "$work/cpack.log")"
  fi
}

case "$check" in
  validate) check_validate ;;
  install) check_install ;;
  deb) check_deb ;;
  guard) check_guard ;;
  *) fail "unknown check $check" ;;
esac
echo "PASS: $check"
