#!/bin/sh
# Writes the code of a program built with the host's compiler ($1) as an Intel HEX file ($2):
# its .text section from address 0, 16 bytes a record, then the end-of-file record. It stands
# in for the boards' own objcopy step when sketches are built for the simulated PC.
set -eu
elf=$1 hex=$2
bin=$hex.text
objcopy -O binary -j .text "$elf" "$bin"
od -An -v -tu1 "$bin" | awk '
  function record(count, address, type,    sum, i, line) {
    sum = count + int(address / 256) + address % 256 + type
    line = sprintf(":%02X%04X%02X", count, address, type)
    for (i = 1; i <= count; i++) { sum += chunk[i]; line = line sprintf("%02X", chunk[i]) }
    printf "%s%02X\r\n", line, (256 - sum % 256) % 256
  }
  { for (i = 1; i <= NF; i++) bytes[++n] = $i + 0 }
  END {
    if (n > 65536) { print "hex_image: more than 64 KiB of code" > "/dev/stderr"; exit 1 }
    for (at = 0; at < n; at += 16) {
      count = n - at < 16 ? n - at : 16
      for (i = 1; i <= count; i++) chunk[i] = bytes[at + i]
      record(count, at, 0)
    }
    record(0, 0, 1)
  }' >"$hex"
rm -f "$bin"
