# Sourced by the scripts in tools/: a temporary folder $work, removed on exit,
# holding the package's tracked files as they stand in the working tree
# ($work/pkg) and an empty library ($work/lib).
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/lib" "$work/pkg"
git ls-files -z | xargs -0 cp --parents -t "$work/pkg"
