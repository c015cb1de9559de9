# Sourced first by the scripts that use the installed package, with ZEMRA_BUILD_TREE naming the
# build tree it was installed from: re-runs the calling script in a mount namespace of its own
# where the build tree's images and object host (its app/ and host/ folders) are hidden behind
# empty ones, so that what runs can only use the install. That needs root; elsewhere the script
# runs as it is and says so.
if [ -n "${ZEMRA_BUILD_TREE:-}" ] && [ -z "${ZEMRA_BUILD_TREE_HIDDEN:-}" ]; then
  if [ "$(id -u)" = 0 ] && unshare -m true 2>/dev/null; then
    export ZEMRA_BUILD_TREE_HIDDEN=1
    exec unshare -m sh -c \
      'mount -t tmpfs none "$1/app" && mount -t tmpfs none "$1/host" && shift && exec sh "$@"' \
      sh "$ZEMRA_BUILD_TREE" "$0" "$@"
  fi
  echo "note: the build tree stays in sight (hiding it needs root)"
fi
