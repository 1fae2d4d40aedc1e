#!/usr/bin/env bash
# Checks the desktop integration and the Debian package of a built tree.
#   packaging-test.sh validate|install|deb <source dir> <build dir> <version>
#     validate  desktop entry and metainfo pass desktop-file-validate and
#               appstreamcli
#     install   `cmake --install` into a staging folder installs exactly the
#               expected files, and the icons are the window's artwork
#     deb       `cpack -G DEB` builds a package with the expected fields,
#               dependencies and files
set -euo pipefail

check=$1
src=$2
build=$3
version=$4

app_id=io.github.arcadestick.UpdateTool
icon_sizes=(16 24 32 48 64 96 128 256)
window_icon=$src/src/resources/Application.ico

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# Every file the program installs, relative to the prefix; nothing else may
# be installed (no test programs, no virtual stick).
expected_files() {
  echo bin/arcade-stick-update-tool
  echo lib/udev/rules.d/60-arcade-stick.rules
  echo share/applications/$app_id.desktop
  echo share/metainfo/$app_id.metainfo.xml
  for n in "${icon_sizes[@]}"; do
    echo "share/icons/hicolor/${n}x$n/apps/arcade-stick-update-tool.png"
  done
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

# Each size the .ico holds must be that very image; the others only need the
# right size. The tolerance absorbs the rounding of Qt's premultiplied alpha.
check_icons() {
  local icons=$1/share/icons/hicolor n frame=0 size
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
}

# The installed entry must start the installed program with an installed icon.
check_desktop_links() {
  local root=$1 entry=$1/share/applications/$app_id.desktop exec icon
  exec=$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$entry")
  icon=$(sed -n 's/^Icon=//p' "$entry")
  [ -x "$root/bin/$exec" ] || fail "Exec=$exec is not the installed program"
  [ -f "$root/share/icons/hicolor/48x48/apps/$icon.png" ] || fail "Icon=$icon is not installed"
}

check_install() {
  local stage=$work/stage
  cmake --install "$build" --prefix "$stage" >"$work/install.log" ||
    fail "cmake --install failed:"$'\n'"$(cat "$work/install.log")"
  expected_files | sort >"$work/expected"
  (cd "$stage" && find . -type f -o -type l | sed 's|^\./||' | sort) >"$work/actual"
  compare_lists "the installed file list" "$work/expected" "$work/actual"
  check_icons "$stage"
  check_desktop_links "$stage"
  appstreamcli validate-tree --no-net "$stage" ||
    fail "appstreamcli rejects the installed tree"
}

deb_field() {
  dpkg-deb -f "$1" "$2"
}

check_deb_fields() {
  local deb=$1
  [ "$(deb_field "$deb" Package)" = arcade-stick-update-tool ] || fail "wrong Package field"
  [ "$(deb_field "$deb" Version)" = "$version" ] || fail "Version is not $version"
  [ "$(deb_field "$deb" Architecture)" = "$(dpkg --print-architecture)" ] ||
    fail "wrong Architecture field"
  for field in Maintainer Section Description; do
    [ -n "$(deb_field "$deb" $field)" ] || fail "the $field field is empty"
  done
  local depends
  depends=$(deb_field "$deb" Depends)
  local libs=(libqt5widgets5 libusb-1.0-0)
  # Only a build with a signing key verifies signatures, and so links libsodium.
  grep -q '^UPDATE_SIGNING_KEY:STRING=.' "$build/CMakeCache.txt" && libs+=(libsodium23)
  for lib in "${libs[@]}"; do
    grep -Eq "(^|, )$lib( |,|$)" <<<"$depends" || fail "Depends lacks $lib: $depends"
  done
}

check_deb() {
  cpack -G DEB -B "$work/cpack" --config "$build/CPackConfig.cmake" >"$work/cpack.log" 2>&1 ||
    fail "cpack failed:"$'\n'"$(cat "$work/cpack.log")"
  local debs=("$work"/cpack/*.deb)
  [ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "cpack made no single .deb"
  local deb=${debs[0]}
  [ "$(basename "$deb")" = "arcade-stick-update-tool_$(deb_field "$deb" Version)_$(deb_field "$deb" Architecture).deb" ] ||
    fail "unexpected package file name $(basename "$deb")"
  check_deb_fields "$deb"
  expected_files | sed 's|^|usr/|' | sort >"$work/expected"
  dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | sed 's|^\./||' | sort >"$work/actual"
  compare_lists "the package's file list" "$work/expected" "$work/actual"
}

case "$check" in
  validate) check_validate ;;
  install) check_install ;;
  deb) check_deb ;;
  *) fail "unknown check $check" ;;
esac
echo "PASS: $check"
