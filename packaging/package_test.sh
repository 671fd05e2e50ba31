#!/usr/bin/env bash
# The Debian package as a user gets it: built by CPack from the build folder
# given (nothing is compiled again), unpacked into a scratch root, its
# programs run from there, its man pages compared with the programs' own
# listings, and lintian run over it. Exit 77 (skipped) without dpkg-deb or
# lintian.
set -euo pipefail
build=$(cd "$1" && pwd)
for tool in cpack dpkg-deb dpkg-shlibdeps lintian systemd-analyze; do
  command -v "$tool" >/dev/null || { echo "package_test: $tool is missing (scripts/install-deps)"; exit 77; }
done
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "package_test: $*" >&2; exit 1; }

(cd "$build" && cpack -G DEB -B "$scratch/out" >"$scratch/cpack.log" 2>&1) || { cat "$scratch/cpack.log"; fail "cpack failed"; }
debs=("$scratch"/out/quork-steward_*.deb)
deb=${debs[0]}
[[ -f "$deb" ]] || fail "no package in $scratch/out"

# Runtime libraries come from dpkg-shlibdeps; the simulator stays out.
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libsodium23 libcurl4 libssl3 ca-certificates; do
  [[ "$depends" == *"$lib"* ]] || fail "Depends lacks $lib: $depends"
done
[[ "$(dpkg-deb -f "$deb" Recommends)" == *bash-completion* ]] || fail "Recommends lacks bash-completion"
contents=$(dpkg-deb -c "$deb")
[[ "$contents" != *quork-backend-sim* ]] || fail "the simulator is in the package"

root="$scratch/root"
dpkg-deb -x "$deb" "$root"
for f in usr/bin/quork-steward usr/bin/quork-admin usr/share/man/man1/quork-steward.1.gz \
         usr/share/man/man1/quork-admin.1.gz usr/share/bash-completion/completions/quork-admin \
         usr/share/zsh/vendor-completions/_quork-admin usr/share/fish/vendor_completions.d/quork-admin.fish \
         usr/lib/systemd/user/quork-steward.service usr/share/doc/quork-steward/linux.md \
         usr/share/doc/quork-steward/copyright; do
  [[ -e "$root/$f" ]] || fail "$f is not in the package"
done

# The installed programs run and answer their help.
help=$("$root/usr/bin/quork-admin" --help) || fail "quork-admin --help failed"
[[ "$help" == "Usage: quork-admin"* ]] || fail "quork-admin --help: $help"
set +e
steward_help=$("$root/usr/bin/quork-steward" -h 2>&1)
code=$?
set -e
[[ $code -eq 2 && "$steward_help" == *-apiURL* ]] || fail "quork-steward -h (exit $code): $steward_help"

# The man pages list every command and every flag the programs list now.
admin_man=$(gzip -dc "$root/usr/share/man/man1/quork-admin.1.gz" | sed 's/\\-/-/g; s/\\f[BIRP]//g')
commands=$(sed -n '/^Commands:/,/^$/p' <<<"$help" | awk 'NR > 1 && /^  [a-z]/ {print $1}')
[[ -n "$commands" ]] || fail "no commands in quork-admin --help"
for c in $commands; do
  grep -q -- "$c" <<<"$admin_man" || fail "the man page of quork-admin lacks the command $c"
done
steward_man=$(gzip -dc "$root/usr/share/man/man1/quork-steward.1.gz" | sed 's/\\-/-/g; s/\\f[BIRP]//g')
for flag in $(grep -o -- '^ *-[a-zA-Z]*' <<<"$steward_help"); do
  grep -q -- "$flag" <<<"$steward_man" || fail "the man page of quork-steward lacks the flag $flag"
done

# The man page names the program, not the folder it was built in.
[[ "$steward_man" == *"Usage of quork-steward:"* ]] || fail "the man page of quork-steward lacks \"Usage of quork-steward:\""
[[ "$steward_man" != *"$build"* ]] || fail "the man page of quork-steward names the build folder $build"

# The systemd user unit as systemd reads it: no unknown key, no bad value, and
# its ExecStart the installed program (checked in the unpacked root).
sed "s|/usr/bin/quork-steward|$root/usr/bin/quork-steward|" "$root/usr/lib/systemd/user/quork-steward.service" \
  >"$scratch/quork-steward.service"
mkdir -m 0700 "$scratch/runtime"
XDG_RUNTIME_DIR="$scratch/runtime" systemd-analyze --user verify "$scratch/quork-steward.service" \
  >"$scratch/verify.log" 2>&1 || { cat "$scratch/verify.log"; fail "systemd-analyze verify refused the unit"; }
[[ ! -s "$scratch/verify.log" ]] || { cat "$scratch/verify.log"; fail "systemd-analyze verify warned about the unit"; }

lintian --fail-on error --tag-display-limit 0 "$deb" >"$scratch/lintian.log" 2>&1 || { cat "$scratch/lintian.log"; fail "lintian found errors"; }
cat "$scratch/lintian.log"
echo "package_test: $(basename "$deb") ok"
