#!/bin/sh
# install_and_move.sh BUILD WORK SOURCE: installs BUILD into WORK/first, moves it to WORK/moved,
# and checks that nothing installed names the build or the source tree.
set -eu
build=$1 work=$2 source=$3
rm -rf "$work"
mkdir -p "$work"
# Under root, user images run as nobody: their folders must be readable by others.
chmod 755 "$work"
cmake --install "$build" --prefix "$work/first" >/dev/null
mv "$work/first" "$work/moved"
if grep -rl -e "$build" -e "$source" "$work/moved/lib/cmake"; then
  echo "the package names the build or source tree" >&2
  exit 1
fi
test -x "$work/moved/bin/zemra" && test -x "$work/moved/bin/zemra-objhost"
for image in OServiceManager OObjectManager OSystemLogger OPowerManager FileSystemManager \
    OVirtualRobot lampPulser; do
  test -f "$work/moved/lib/zemra/images/$image.so" || { echo "no $image.so" >&2; exit 1; }
done
