#!/usr/bin/env bash
# Runs inside a tests/run-in-kernel guest and prints what the smoke suite
# (kernel-guest-test.py) checks, one NAME=VALUE a line.
#   guest-checks.sh root   as root: the USB stack, udevd and the project's
#                          rule on a real 0413:5030 device
#   guest-checks.sh user   as the --user: who it is, what it was given
set -euo pipefail
readonly GADGET=/sys/kernel/config/usb_gadget/stick
readonly DEVICE_WAIT_SECONDS=60

# A device 0413:5030 on dummy_hcd's bus: a gadget whose one function is a
# source/sink, so the kernel enumerates it as it would the stick's boot
# loader, and udev's rules see its IDs.
plug_stick_gadget() {
  mountpoint -q /sys/kernel/config || mount -t configfs configfs /sys/kernel/config
  mkdir "$GADGET" "$GADGET/strings/0x409" "$GADGET/configs/c.1" "$GADGET/functions/SourceSink.0"
  echo 0x0413 >"$GADGET/idVendor"
  echo 0x5030 >"$GADGET/idProduct"
  echo "guest smoke" >"$GADGET/strings/0x409/product"
  ln -s "$GADGET/functions/SourceSink.0" "$GADGET/configs/c.1/"
  ls /sys/class/udc | head -n 1 >"$GADGET/UDC"
}

# The /dev node of the first USB device with vendor $1 and product $2,
# waited for with a bound.
device_node() {
  local deadline=$((SECONDS + DEVICE_WAIT_SECONDS)) dev
  while ((SECONDS < deadline)); do
    for dev in /sys/bus/usb/devices/*; do
      if [ "$(cat "$dev/idVendor" 2>/dev/null)" = "$1" ] &&
        [ "$(cat "$dev/idProduct" 2>/dev/null)" = "$2" ]; then
        printf '/dev/bus/usb/%03d/%03d\n' "$(cat "$dev/busnum")" "$(cat "$dev/devnum")"
        return
      fi
    done
    sleep 0.2
  done
  return 1
}

property() {
  udevadm info --query=property --name="$1" | sed -n "s/^$2=//p"
}

check_root() {
  local hubs=0 hub node
  for hub in /sys/bus/usb/devices/usb*; do
    [[ $(readlink -f "$hub") == */vhci_hcd.* ]] && hubs=$((hubs + 1))
  done
  echo "user=$(id -un)"
  echo "vhci_root_hubs=$hubs"
  echo "udevd=$(pgrep -x systemd-udevd >/dev/null && echo running || echo absent)"
  echo "rules=$(ls /run/udev/rules.d | tr '\n' ' ')"
  plug_stick_gadget
  node=$(device_node 0413 5030)
  udevadm settle --timeout=$DEVICE_WAIT_SECONDS
  echo "stick_tags=$(property "$node" TAGS)"
  echo "to stderr" >&2
}

check_user() {
  echo "user=$(id -un)"
  echo "home_writable=$(touch "$HOME/probe" && echo yes || echo no)"
  echo "cwd=$PWD"
  echo "probe=${STICK_GUEST_PROBE:-}"
  echo "set=${STICK_GUEST_SET:-}"
  echo "hidden=${STICK_GUEST_HIDDEN:-}"
  echo "root_hub_writable=$([ -w /dev/bus/usb/001/001 ] && echo yes || echo no)"
  echo "hosts=$(getent hosts update.example | cut -d' ' -f1)"
}

"check_$1"
