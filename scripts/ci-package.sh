#!/usr/bin/env bash
# Validates the desktop entry and the metainfo, builds the Debian package,
# checks it with lintian (no errors or warnings allowed) and its manual
# pages against the programs' --help, installs it with apt, checks that
# SoapySDR finds the installed module, checks the console bridge's systemd
# unit with systemd-analyze verify (no running systemd needed), starts the
# installed program under Xvfb until its window appears, and removes the
# package again.
set -euo pipefail
cd "$(dirname "$0")/.."

APP_ID=org.belmor.VexaRtlTcpConnector
PACKAGE=vexa-rtltcp-connector
BRIDGE=vexa-rtltcp-bridge
WINDOW_TITLE="RTL-TCP Connector for Belmor Vexa"
WINDOW_TIMEOUT_S=20
# The window must stay up this long after it appeared.
ALIVE_S=3

# Runs inside xvfb-run: starts the installed program, waits for its window,
# and fails on an early exit or on anything written to its output.
check_window() {
    local log
    log=$(mktemp)
    # Qt warns on stderr when the runtime directory is missing.
    XDG_RUNTIME_DIR=$(mktemp -d)
    export XDG_RUNTIME_DIR
    unset QT_QPA_PLATFORM
    "/usr/bin/$PACKAGE" >"$log" 2>&1 &
    local pid=$!
    local found=0
    for _ in $(seq $((WINDOW_TIMEOUT_S * 10))); do
        if ! kill -0 "$pid" 2>/dev/null; then break; fi
        if xwininfo -root -tree | grep -qF "\"$WINDOW_TITLE\""; then
            found=1
            break
        fi
        sleep 0.1
    done
    [ "$found" = 1 ] && sleep "$ALIVE_S"
    local alive=0
    kill -0 "$pid" 2>/dev/null && alive=1
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    local status=0
    if [ "$found" != 1 ]; then
        echo "FAIL: no window titled \"$WINDOW_TITLE\" within ${WINDOW_TIMEOUT_S} s" >&2
        status=1
    elif [ "$alive" != 1 ]; then
        echo "FAIL: the program exited within ${ALIVE_S} s of showing its window" >&2
        status=1
    fi
    if [ -s "$log" ]; then
        echo "FAIL: the program wrote output:" >&2
        cat "$log" >&2
        status=1
    fi
    rm -rf "$log" "$XDG_RUNTIME_DIR"
    [ "$status" = 0 ] && echo "OK: window \"$WINDOW_TITLE\" shown, program alive"
    return "$status"
}

if [ "${1:-}" = "--check-window" ]; then
    check_window
    exit
fi

bash scripts/deps.sh dpkg-dev file xvfb xauth desktop-file-utils appstream x11-utils systemd \
    lintian man-db

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

echo "--- validating packaging/"
desktop-file-validate "packaging/$APP_ID.desktop"
appstreamcli validate --no-net "packaging/$APP_ID.metainfo.xml"

echo "--- building the package"
BUILD=build-pkg
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DVEXA_BUILD_TESTS=OFF
cmake --build "$BUILD" -j"$(nproc)"
rm -f "$BUILD"/*.deb
(cd "$BUILD" && cpack -G DEB)
deb=$(ls "$BUILD"/"$PACKAGE"_*.deb)
dpkg-deb --info "$deb"
dpkg-deb --contents "$deb"
# dpkg must keep an edited options file on upgrade.
dpkg-deb --info "$deb" conffiles | grep -qx "/etc/default/$BRIDGE" \
    || { echo "FAIL: /etc/default/$BRIDGE is not a conffile" >&2; exit 1; }

echo "--- lintian"
# Informational tags are shown but pass; overrides carry their reason in
# packaging/debian/lintian-overrides. (--show-overrides would make the
# overridden tags fail the run.)
lintian --display-info --fail-on error,warning "$deb" \
    || { echo "FAIL: lintian reports errors or warnings" >&2; exit 1; }

echo "--- checking the manual pages against --help"
unpacked=$(mktemp -d)
trap 'rm -rf "$unpacked"' EXIT
dpkg-deb -x "$deb" "$unpacked"
for program in "$PACKAGE" "$BRIDGE" vexa-simulator; do
    [ -f "$unpacked/usr/share/man/man1/$program.1.gz" ] \
        || { echo "FAIL: no manual page for $program" >&2; exit 1; }
done
# The window's --help needs no display either.
for program in "$PACKAGE" "$BRIDGE" vexa-simulator; do
    # The page's text with roff's escaped hyphens and font changes undone.
    page=$(zcat "$unpacked/usr/share/man/man1/$program.1.gz" | sed -e 's/\\-/-/g' -e 's/\\f[BIRP]//g')
    # Option names from the first column of --help, e.g. "  -a, --address <ADDR>".
    options=$("$unpacked/usr/bin/$program" --help \
        | sed -nE 's/^  (-[^ ,]*(, -[^ ]*)?).*/\1/p' | tr -d ',' | tr ' ' '\n' | grep -E '^-')
    for option in $options; do
        grep -qE -- "(^|[^A-Za-z-])$option([^A-Za-z-]|\$)" <<<"$page" \
            || { echo "FAIL: $option of $program is not in its manual page" >&2; exit 1; }
    done
    echo "OK: every option of $program --help is in its manual page"
done
rm -rf "$unpacked"
trap - EXIT

if dpkg-query -W -f='${Status}' "$PACKAGE" 2>/dev/null | grep -q "install ok installed"; then
    echo "$PACKAGE is already installed; not touching it" >&2
    exit 1
fi

echo "--- installing and starting it"
# Leave the machine as it was, whatever happens below.
trap 'DEBIAN_FRONTEND=noninteractive $SUDO apt-get purge -y -q "$PACKAGE" >/dev/null' EXIT
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q "./$deb"

for file in "/usr/share/applications/$APP_ID.desktop" \
    "/usr/share/icons/hicolor/scalable/apps/$APP_ID.svg" \
    "/usr/share/metainfo/$APP_ID.metainfo.xml"; do
    [ -f "$file" ] || { echo "FAIL: $file not installed" >&2; exit 1; }
done
desktop-file-validate "/usr/share/applications/$APP_ID.desktop"

echo "--- checking that SoapySDR finds the module"
soapy_info=$(SoapySDRUtil --info 2>&1)
echo "$soapy_info"
grep -q "^Module found: .*/libvexaSupport.so" <<<"$soapy_info" \
    || { echo "FAIL: SoapySDR does not find the installed module" >&2; exit 1; }
grep -q "^Available factories\.\.\..*\bvexa\b" <<<"$soapy_info" \
    || { echo "FAIL: the installed module registers no \"vexa\" driver" >&2; exit 1; }

echo "--- checking the console bridge and its unit"
unit=/usr/lib/systemd/system/$BRIDGE.service
template=/usr/lib/systemd/system/$BRIDGE@.service
for file in "/usr/bin/$BRIDGE" "$unit" "$template" "/etc/default/$BRIDGE"; do
    [ -f "$file" ] || { echo "FAIL: $file not installed" >&2; exit 1; }
done
# A template is verified through an instance of it.
instance_dir=$(mktemp -d)
trap 'rm -rf "$instance_dir"; DEBIAN_FRONTEND=noninteractive $SUDO apt-get purge -y -q "$PACKAGE" >/dev/null' EXIT
ln -s "$template" "$instance_dir/$BRIDGE@lab1.service"
# The unit's Documentation= names the bridge's manual page, which
# systemd-analyze looks up with man; images that leave out manual pages
# (dpkg path-exclude) cannot have it.
if [ -f "/usr/share/man/man1/$BRIDGE.1.gz" ]; then
    systemd-analyze verify "$unit"
    systemd-analyze verify "$instance_dir/$BRIDGE@lab1.service"
else
    echo "note: manual pages are not installed here; not checking Documentation="
    systemd-analyze verify --man=no "$unit"
    systemd-analyze verify --man=no "$instance_dir/$BRIDGE@lab1.service"
fi
"/usr/bin/$BRIDGE" --version
# Without the analyzer's address it refuses to start, with status 2.
status=0
"/usr/bin/$BRIDGE" 2>/dev/null || status=$?
[ "$status" = 2 ] || { echo "FAIL: $BRIDGE without options exited with $status" >&2; exit 1; }

xvfb-run -a -s "-screen 0 1024x768x24 -nolisten tcp" bash "$0" --check-window
