#!/bin/sh
# Installs libcapusb into a temporary prefix, builds a C client against the
# installed header and pkg-config file, runs it, and checks what the shared
# library exports and needs.
# Usage: client_test.sh BUILD_DIR SOURCE_DIR
set -eu
build=$1
here=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM

cmake --install "$build" --prefix "$work/prefix" --component capusb >/dev/null
pc=$(find "$work/prefix" -name capusb.pc)
[ -n "$pc" ] || { echo "no capusb.pc installed"; exit 1; }
PKG_CONFIG_PATH=$(dirname "$pc")
export PKG_CONFIG_PATH
libdir=$(pkg-config --variable=libdir capusb)
lib="$libdir/libcapusb.so"
[ -f "$lib" ] || { echo "pkg-config libdir has no libcapusb.so: $libdir"; exit 1; }

# The header as C (strict) and as C++.
cc -std=c11 -Wall -Wextra -Werror -pedantic $(pkg-config --cflags capusb) \
  "$here/client.c" -o "$work/client" $(pkg-config --libs capusb) -Wl,-rpath,"$libdir"
c++ -std=c++20 -Wall -Wextra -Werror -fsyntax-only $(pkg-config --cflags capusb) "$here/header_cxx.cpp"

status=0
out=$("$work/client" 2>"$work/stderr") || status=$?
echo "$out"
[ "$status" -eq 0 ] || { echo "client exited with $status"; cat "$work/stderr"; exit 1; }
echo "$out" | grep -qx "ERR: invalid fpga_code" || { echo "library build did not report the missing data field"; exit 1; }
# Without a board the operations send nothing, so no transfer reports an
# error, and the only line is the one above.
if [ -s "$work/stderr" ]; then echo "messages on standard error:"; cat "$work/stderr"; exit 1; fi
[ "$(echo "$out" | grep -c .)" -eq 2 ] || { echo "unexpected lines on standard output"; exit 1; }

# Exactly the eleven functions, nothing else defined in the dynamic table.
expected="CAPUSB_close
CAPUSB_fifo_start
CAPUSB_fifo_stop
CAPUSB_get_current_device
CAPUSB_get_resource
CAPUSB_open
CAPUSB_read_bulk
CAPUSB_read_eeprom
CAPUSB_spa3a_init
CAPUSB_spa3a_port
CAPUSB_test"
exports=$(nm -D --defined-only "$lib" | awk '{print $2 " " $3}' | sort -k2)
names=$(echo "$exports" | awk '{print $2}')
if [ "$names" != "$expected" ]; then
  echo "export list differs:"; echo "$exports"; exit 1
fi
if echo "$exports" | awk '{print $1}' | grep -qv '^T$'; then
  echo "an export is not a function:"; echo "$exports"; exit 1
fi

# Only the C runtime.
needed=$(readelf -d "$lib" | awk '/NEEDED/ {print $NF}' | tr -d '[]')
if [ "$needed" != "libc.so.6" ]; then
  echo "libcapusb.so needs more than the C runtime:"; echo "$needed"; exit 1
fi
echo "libcapusb: ok"
