#!/bin/sh
# Checks that each .exe asks for the Windows version the build declares (subsystem and OS
# version in its PE header): pe_version_check.sh <objdump> <major> <minor> <exe>...
objdump=$1 major=$2 minor=$3
shift 3
status=0
for exe in "$@"; do
  header=$("$objdump" -p "$exe") || { echo "$exe: unreadable"; status=1; continue; }
  for field in MajorSubsystemVersion:$major MinorSubsystemVersion:$minor MajorOSystemVersion:$major MinorOSystemVersion:$minor; do
    name=${field%%:*} want=${field#*:}
    got=$(printf '%s\n' "$header" | awk -v n="$name" '$1 == n { print $2 }')
    if [ "$got" != "$want" ]; then
      echo "$(basename "$exe"): $name is ${got:-missing}, want $want"
      status=1
    fi
  done
done
[ $status -eq 0 ] && echo "every program declares Windows $major.$minor"
exit $status
