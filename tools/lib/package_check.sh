#!/usr/bin/env bash
# Builds the Debian packages (kvetto, kvetto-dev, kvetto-tone, kvetto-services) in build/package, or
# packs them from a release tree built already (--tree DIR: configured with CMAKE_BUILD_TYPE
# Release, CMAKE_INSTALL_PREFIX /usr and CMAKE_INSTALL_LIBDIR lib, as tools/test configures
# build/linux-release), and checks them as an administrator and a developer would meet them:
#   - a configure of the framework alone (KVETTO_BUILD_CLIENT/TONE/TESTS/EXAMPLES off)
#     that finds no Qt, GoogleTest or Google Benchmark;
#   - their contents and sizes, lintian (errors fail) where it is installed; kvetto recommends
#     bash-completion and carries the Ansible module;
#   - unpacked with dpkg -x into a temporary directory, the programs run from there and
#     the heartbeat example, built against that tree, runs -Debug (nothing is fixed to the
#     prefix; no RUNPATH names a directory outside $ORIGIN);
#   - installed with dpkg -i: kvetto-sc talks to the installed manager, the unit passes
#     systemd-analyze verify, and every command of docs/guide.md runs (the example built
#     with find_package, run as a service, its log read, uninstalled);
#   - installed: the manual pages render without a warning and in their layout (each of
#     kvetto-sc's commands an entry of its own, DESCRIPTION no usage line, FILES naming
#     /etc/kvetto/platform.ini), every program answers --version, kvetto-sc's bash
#     completion completes, docs/ is in /usr/share/doc/kvetto, Ansible finds the module;
#   - installed, besides: the init script starts the manager (an automatic service of the
#     example built with pkg-config comes up), reports it and stops it; the packaged
#     KvettoTone installs and removes its services from /etc/kvetto/KvettoTone.INI;
#   - installed: every command of docs/remote.md's set-up runs, with this machine as the
#     other one behind a private sshd (tools/lib/remote_check.sh);
#   - purged: every file dpkg -L listed is gone, and so is the system root; kvetto removed
#     once more keeps its changed configuration, and purged loses it and /run/kvetto.
# Called by tools/test; run as root on a machine where the packages are not installed.
set -euo pipefail
cd "$(dirname "$0")/../.."
source tools/lib/common.sh

fail() {
    echo "package_check: $*" >&2
    exit 1
}

# The lines of section NAME of a rendered manual page.
man_section() {  # FILE NAME
    awk -v name="$2" '/^[^[:space:]]/ { on = ($0 == name); next } on' "$1"
}
# The first line of a section that is not empty (all read: pipefail sees no broken pipe).
man_section_start() {  # FILE NAME
    man_section "$1" "$2" | awk 'NF && !done { print; done = 1 }'
}
# The layout of the rendered pages in DIR (NAME.txt, as man shows them at 80 columns):
#   - DESCRIPTION starts with a paragraph of its own, not with a usage line that help2man
#     failed to take into SYNOPSIS;
#   - each command of kvetto-sc (as its completion finds them: the first word of each
#     "  command" line of --help) heads an entry of its own at the indentation of the
#     page's paragraphs: after an empty line, never inside another command's entry;
#   - FILES of kvetto-sc and kvetto-scm name the settings where they are,
#     /etc/kvetto/platform.ini, not in the system root.
check_man_layout() {  # DIR
    local dir=$1 text program first indent description files verb verbs=() misplaced=()
    for text in "$dir"/*.txt; do
        program=$(basename "$text" .txt)
        first=$(man_section_start "$text" DESCRIPTION)
        [[ -n $first ]] || fail "$program's page has no DESCRIPTION"
        indent=$(man_section_start "$text" NAME)
        indent=${indent%%[^ ]*}
        if [[ ${first%%[^ ]*} != "$indent" ]] ||
            [[ $first =~ ^\ *([Uu]sage|or): ]] || [[ $first =~ ^\ *$program\ +[-[] ]]; then
            fail "$program's DESCRIPTION starts with a usage line: '$first'"
        fi
    done
    mapfile -t verbs < <(kvetto-sc --help 2>/dev/null |
        sed -n 's/^  \([A-Za-z][A-Za-z]*\)\( .*\)\{0,1\}$/\1/p' | sort -u)
    ((${#verbs[@]} >= 20)) || fail "kvetto-sc --help names ${#verbs[@]} commands: ${verbs[*]}"
    indent=$(man_section_start "$dir/kvetto-sc.txt" NAME)
    indent=${indent%%[^ ]*}
    description=$(man_section "$dir/kvetto-sc.txt" DESCRIPTION)
    for verb in "${verbs[@]}"; do
        # An entry's heading: the command at the paragraphs' indentation after an empty line.
        awk -v heading="^${indent}${verb}( |$)" 'previous == "" && $0 ~ heading { found = 1 }
            { previous = $0 } END { exit !found }' <<<"$description" || misplaced+=("$verb")
    done
    ((${#misplaced[@]} == 0)) || fail "kvetto-sc(1): no entry of its own at the indentation" \
        "of the paragraphs for: ${misplaced[*]} (rendered: $dir/kvetto-sc.txt)"
    for program in kvetto-sc kvetto-scm; do
        files=$(man_section "$dir/$program.txt" FILES)
        grep -q '^ *\/etc\/kvetto\/platform\.ini$' <<<"$files" ||
            fail "FILES of $program names no /etc/kvetto/platform.ini"
        ! grep -q '/var/lib/kvetto/platform\.ini' <<<"$files" ||
            fail "FILES of $program names /var/lib/kvetto/platform.ini, where no settings are"
    done
    echo "    the pages' layout: DESCRIPTION without a usage line; ${#verbs[@]} commands of" \
        "kvetto-sc each an entry; FILES name /etc/kvetto/platform.ini"
}

build=build/package
tree_given=0
while (($#)); do
    case "$1" in
        -h | --help)
            awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$0"
            exit 0
            ;;
        --tree)
            build=${2:?--tree wants a build directory}
            tree_given=1
            shift
            ;;
        *)
            echo "package_check: unknown argument '$1' (try --help)" >&2
            exit 2
            ;;
    esac
    shift
done

packages=(kvetto-services kvetto-tone kvetto-dev kvetto)
if ((EUID != 0)); then
    fail "needs root (dpkg -i and the system's service manager)"
fi

step "packages: the framework alone configures without Qt, GoogleTest and Google Benchmark"
rm -rf build/package-minimal
cmake -S . -B build/package-minimal -G Ninja -DKVETTO_BUILD_CLIENT=OFF -DKVETTO_BUILD_TONE=OFF \
    -DKVETTO_BUILD_TESTS=OFF -DKVETTO_BUILD_EXAMPLES=OFF -DCMAKE_DISABLE_FIND_PACKAGE_Qt6=ON \
    -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON >/dev/null ||
    fail "the configure without the optional parts failed"

if ((tree_given)); then
    # The packages hold what that tree built: it must be the build the packages are made of.
    cache_value() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
    [[ -f $build/CMakeCache.txt ]] || fail "$build is no configured build tree"
    for setting in CMAKE_BUILD_TYPE=Release CMAKE_INSTALL_PREFIX=/usr CMAKE_INSTALL_LIBDIR=lib \
        KVETTO_SANITIZE=; do
        name=${setting%%=*} wanted=${setting#*=}
        [[ $(cache_value "$name") == "$wanted" ]] ||
            fail "$build has $name='$(cache_value "$name")', the packages want '$wanted'"
    done
    step "packages: made from $build (release, installed to /usr)"
else
    step "packages: build (release, installed to /usr)"
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKVETTO_BUILD_TESTS=OFF \
        -DKVETTO_BUILD_EXAMPLES=OFF -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_INSTALL_LIBDIR=lib \
        >/dev/null
fi
cmake --build "$build"
rm -rf "$build/packages"
(cd "$build" && cpack -G DEB >/dev/null)
mapfile -t debs < <(ls "$build"/packages/*.deb)
((${#debs[@]} == 4)) || fail "expected 4 packages, cpack made: ${debs[*]}"
for deb in "${debs[@]}"; do
    printf '    %-36s %6s KiB  %s files\n' "$(basename "$deb")" $(($(stat -c %s "$deb") / 1024)) \
        "$(dpkg-deb -c "$deb" | grep -vc '/$')"
done

# kvetto: bash-completion recommended (its loader reads the completion), the Ansible module.
kvetto_deb=$(printf '%s\n' "${debs[@]}" | grep '/kvetto_[^/]*\.deb$') ||
    fail "cpack made no kvetto package: ${debs[*]}"
# (grep reads to the end, never -q: with pipefail a writer cut off by it would fail the test.)
dpkg-deb -f "$kvetto_deb" Recommends | tr ',|' '\n\n' | sed 's/(.*//; s/[[:space:]]//g' |
    grep -x bash-completion >/dev/null ||
    fail "kvetto does not recommend bash-completion" \
        "(Recommends: $(dpkg-deb -f "$kvetto_deb" Recommends))"
dpkg-deb -c "$kvetto_deb" | grep ' \./usr/share/kvetto/ansible/kvetto_service\.py$' >/dev/null ||
    fail "kvetto does not carry /usr/share/kvetto/ansible/kvetto_service.py"

if command -v lintian >/dev/null; then
    step "packages: lintian (errors fail)"
    lintian_ok=1
    lintian --tag-display-limit 0 --fail-on error "${debs[@]}" >"$build/lintian.log" 2>&1 ||
        lintian_ok=0
    grep -v '^W: ' "$build/lintian.log" | grep -v 'root privileges' || true
    echo "    $(grep -c '^W: ' "$build/lintian.log" || true) warnings (in $build/lintian.log)"
    ((lintian_ok)) || fail "lintian found errors"
    # The manual pages and the completion are checked apart from the errors: lintian
    # says "warning" for a page that does not render or a program without one.
    if grep -E '^W: .*(manpage|manual-page|groff|bash-completion)' "$build/lintian.log"; then
        fail "lintian warns about the manual pages or the completion"
    fi
else
    step "packages: lintian is not installed; skipped"
fi

work=$(mktemp -d -t kvetto-packages.XXXXXX)
scm_pids=()
holds_machine=0
cleanup() {
    local pid
    for pid in "${scm_pids[@]}"; do
        kill "$pid" 2>/dev/null || true
    done
    # Whatever happened, the machine is left as it was found: the packages purged, and
    # the system root (absent at the start) and the guide's install gone; but only once
    # this check holds the machine: before that, they are another check's.
    if ((holds_machine)); then
        if dpkg-query -W -f='${Status}\n' "${packages[@]}" 2>/dev/null |
            grep -q 'installed\|config-files'; then
            echo "package_check: purging the packages it installed" >&2
            dpkg --purge "${packages[@]}" >/dev/null 2>&1 || true
        fi
        rm -rf /var/lib/kvetto /opt/heartbeat
    fi
    rm -rf "$work"
}
trap cleanup EXIT

# The pid of the manager that a client started on demand in ROOT.
manager_pid() { tr -dc '0-9' <"$1/scm.lock" 2>/dev/null || true; }
stop_manager() {  # ROOT
    local pid
    pid=$(manager_pid "$1")
    [[ -n $pid ]] || return 0
    kill -TERM "$pid" 2>/dev/null || true
    for ((i = 0; i < 100; i++)); do
        kill -0 "$pid" 2>/dev/null || return 0
        sleep 0.1
    done
    fail "the manager of $1 (pid $pid) did not stop on SIGTERM"
}

step "packages: unpacked (dpkg -x) and run from a temporary directory"
tree=$work/unpacked
for deb in "${debs[@]}"; do
    dpkg -x "$deb" "$tree"
done
tests/elf_search_paths.sh --relocatable "$tree"
export KVETTO_ROOT=$work/root-unpacked
mkdir -p "$KVETTO_ROOT"
"$tree/usr/bin/kvetto-sc" query >/dev/null # starts the manager beside it, on demand
pid=$(manager_pid "$KVETTO_ROOT")
[[ -n $pid ]] || fail "kvetto-sc query started no manager"
scm_pids+=("$pid")
[[ $(readlink "/proc/$pid/exe") == "$tree/usr/bin/kvetto-scm" ]] ||
    fail "the manager started on demand is $(readlink "/proc/$pid/exe"), not the unpacked one"
# The example against the unpacked tree's CMake package; -Debug loads the debug library
# from the tree's library directory. Its input ends after four seconds (a few beats), and
# the end of input stops the services: the run ends by itself with status 0.
cmake -S examples/heartbeat -B "$work/heartbeat-unpacked" -G Ninja \
    -DCMAKE_PREFIX_PATH="$tree/usr" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$work/heartbeat-unpacked" >/dev/null
"$work/heartbeat-unpacked/Heartbeat" -Install -Interval:1
sleep 4 | timeout 60 "$work/heartbeat-unpacked/Heartbeat" -Debug >"$work/debug.log" 2>&1 ||
    { cat "$work/debug.log"; fail "Heartbeat -Debug failed or did not end when its input did"; }
grep -q 'Heartbeat: RUNNING' "$work/debug.log" || { cat "$work/debug.log"; fail "-Debug ran no service"; }
grep -q 'standard input ended' "$work/debug.log" || { cat "$work/debug.log"; fail "-Debug ended otherwise"; }
"$tree/usr/bin/kvetto-sc" log --service Heartbeat -n 20 | grep -q 'Heartbeat 1 (on time)' ||
    fail "the example's beats are not in the unpacked tree's event log"
"$work/heartbeat-unpacked/Heartbeat" -UnInstall
stop_manager "$KVETTO_ROOT"
# Moved elsewhere, the tree still runs: nothing in it names where it was unpacked.
mv "$tree" "$work/moved"
"$work/moved/usr/bin/KvettoTone" --help >/dev/null
"$work/moved/usr/bin/kvetto-services" --help >/dev/null
"$work/moved/usr/bin/kvetto-sc" query >/dev/null
scm_pids+=("$(manager_pid "$KVETTO_ROOT")")
stop_manager "$KVETTO_ROOT"
unset KVETTO_ROOT
echo "    the unpacked tree runs where it lies, also after a move"

# Installing is done for the whole machine: another checkout's check that runs at the same
# time waits here until this one has purged what it installed (the lock goes with this
# shell), and then finds the machine as it was.
lock_dir=/run/lock
mkdir -p "$lock_dir"
exec 9>"$lock_dir/kvetto-package-check.lock"
if ! flock -n 9; then
    step "packages: waiting for another package check on this machine to purge its packages"
    flock -w 1800 9 || fail "another package check held $lock_dir/kvetto-package-check.lock for 30 minutes"
fi
for pkg in "${packages[@]}"; do
    if dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'installed'; then
        fail "$pkg is installed on this machine already; the check installs and purges its own"
    fi
done
for dir in /var/lib/kvetto /opt/heartbeat; do
    [[ ! -e $dir ]] || fail "$dir exists: the check would touch what it did not make"
done
holds_machine=1
# A mistyped command of root's, with no KVETTO_ROOT: a usage error that leaves no system root.
status=0
"$work/moved/usr/bin/kvetto-sc" frob >/dev/null 2>&1 || status=$?
((status == 2)) || fail "kvetto-sc frob exited $status, not 2"
[[ ! -e /var/lib/kvetto ]] || fail "kvetto-sc frob made /var/lib/kvetto"

step "packages: installed (dpkg -i)"
cp "${debs[@]}" "$work/"
started=$(date +%s%N)
dpkg -i "${debs[@]}" >/dev/null
installed=$(dpkg -L "${packages[@]}" | sort -u)
kvetto-sc query >/dev/null
pid=$(manager_pid /var/lib/kvetto)
[[ -n $pid && $(readlink "/proc/$pid/exe") == /usr/bin/kvetto-scm ]] ||
    fail "kvetto-sc query did not reach the installed manager"
scm_pids+=("$pid")
KvettoTone --help >/dev/null
kvetto-services --help >/dev/null

step "packages: manual pages, bash completion, --version, documentation, Ansible module"
version=$(dpkg-query -W -f='${Version}' kvetto)
mkdir "$work/man"
for page in man1/kvetto-sc.1.gz man8/kvetto-scm.8.gz man1/kvetto-services.1.gz \
    man1/KvettoTone.1.gz man1/ToneClient.1.gz man1/wavinfo.1.gz; do
    [[ -f /usr/share/man/$page ]] || fail "/usr/share/man/$page is not installed"
    name=$(basename "$page" .gz)
    [[ $(man -w "${name%.*}") == "/usr/share/man/$page" ]] ||
        fail "man finds no page for ${name%.*} (man -w: $(man -w "${name%.*}" 2>&1))"
    warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "/usr/share/man/$page" \
        2>&1 >"$work/man/${name%.*}.txt")
    [[ -z $warnings ]] || fail "man finds faults in $page: $warnings"
done
check_man_layout "$work/man"
for program in kvetto-sc kvetto-scm kvetto-services KvettoTone ToneClient wavinfo; do
    answer=$(env -u DISPLAY "$program" --version) || fail "$program --version exited with $?"
    [[ $answer == "$program $version" ]] ||
        fail "$program --version says '$answer', not '$program $version'"
done
completion=/usr/share/bash-completion/completions/kvetto-sc
[[ -f $completion ]] || fail "$completion is not installed"
# shellcheck disable=SC2016
completed=$(bash -c 'source "$1"; COMP_WORDS=(kvetto-sc qu); COMP_CWORD=1; COMP_LINE="kvetto-sc qu"
    COMP_POINT=${#COMP_LINE}; _kvetto_sc; echo "${COMPREPLY[*]}"' bash "$completion")
[[ $completed == "query queryex" ]] || fail "the completion of 'kvetto-sc qu' is '$completed'"
for doc in administration.md sc-reference.md remote.md services-window.md windows.md \
    benchmarks.md services-window.png; do
    [[ -f /usr/share/doc/kvetto/$doc ]] || fail "/usr/share/doc/kvetto/$doc is not installed"
done
echo "    6 manual pages render without a warning; every program answers --version $version;" \
    "the completion and the documentation are in place"
if command -v systemd-analyze >/dev/null; then
    systemd-analyze verify /usr/lib/systemd/system/kvetto-scm.service ||
        fail "systemd-analyze verify found faults in the unit"
    echo "    systemd-analyze verify: the unit is sound"
fi
# ---- the Ansible module: the file of contrib/ansible, linked from Ansible's own module
# directory, where Ansible finds it without being told
module=/usr/share/kvetto/ansible/kvetto_service.py
module_link=/usr/share/ansible/plugins/modules/kvetto_service.py
grep -qx "$module" <<<"$installed" || fail "dpkg -L kvetto does not list $module"
cmp -s "$module" contrib/ansible/kvetto_service.py ||
    fail "$module is not contrib/ansible/kvetto_service.py"
[[ $(readlink -f "$module_link") == "$module" ]] || fail "$module_link does not lead to $module"
grep -qF "${module%/*}" contrib/ansible/README.md ||
    fail "contrib/ansible/README.md does not say that the package puts the module in ${module%/*}"
if command -v ansible-doc >/dev/null; then
    # No ANSIBLE_LIBRARY, no ansible.cfg: the default search path alone. Ansible's own
    # files go to the temporary directory, not root's home.
    (cd "$work" && env -u ANSIBLE_LIBRARY -u ANSIBLE_CONFIG ANSIBLE_HOME="$work/ansible-home" \
        ansible-doc -t module kvetto_service >"$work/ansible-doc.txt" 2>&1) ||
        { cat "$work/ansible-doc.txt"; fail "ansible-doc does not find the installed module"; }
    grep -qF "($module_link)" "$work/ansible-doc.txt" ||
        fail "ansible-doc shows a kvetto_service other than $module_link:" \
            "$(head -n 3 "$work/ansible-doc.txt")"
    echo "    ansible-doc finds kvetto_service in its default module path"
fi
# ---- the changelog's trailer names the packages' maintainer
maintainer=$(dpkg-query -W -f='${Maintainer}' kvetto)
if [[ -z $maintainer ]] || ! zcat /usr/share/doc/kvetto/changelog.gz | grep -qF " -- $maintainer  "; then
    fail "the changelog's trailer does not name the maintainer '$maintainer'"
fi

# ---- boot without systemd: the init script, and the heartbeat example built with pkg-config
step "packages: the init script starts and stops the manager and its automatic services"
# Called directly with the redirect to systemctl switched off (SYSTEMCTL_SKIP_REDIRECT; older
# init-functions read _SYSTEMCTL_SKIP_REDIRECT), so that the script itself is checked also
# on a machine run by systemd, whose unit's manager it stops like any other.
initd() { SYSTEMCTL_SKIP_REDIRECT=1 _SYSTEMCTL_SKIP_REDIRECT=1 /etc/init.d/kvetto-scm "$@"; }
installed_scm_pids() {
    local pid
    for pid in $(pgrep -x kvetto-scm || true); do
        [[ $(readlink "/proc/$pid/exe" 2>/dev/null) == /usr/bin/kvetto-scm* ]] && echo "$pid"
    done
    return 0
}
alive() { [[ -e /proc/$1 && $(awk '{ print $3 }' "/proc/$1/stat" 2>/dev/null) != Z ]]; }
await() {  # SECONDS WHAT COMMAND...: until COMMAND succeeds, at most SECONDS
    local seconds=$1 what=$2 i
    shift 2
    for ((i = 0; i < seconds * 10; i++)); do
        "$@" >/dev/null 2>&1 && return 0
        sleep 0.1
    done
    fail "waited $seconds s for $what"
}
ls /etc/rc2.d/S??kvetto-scm >/dev/null 2>&1 || fail "postinst did not register the init script"
initd stop >/dev/null # the manager that kvetto-sc started on demand
[[ -z $(installed_scm_pids) ]] || fail "the init script did not stop the manager started on demand"
pkgconfig_flags=$(pkg-config --cflags --libs kvetto)
[[ $pkgconfig_flags != *//* && $pkgconfig_flags != */./* && $pkgconfig_flags != */../* ]] ||
    fail "pkg-config names paths that are not normalised: $pkgconfig_flags"
mkdir "$work/heartbeat-pc"
# shellcheck disable=SC2086 # the flags are words
g++ -o "$work/heartbeat-pc/Heartbeat" /usr/share/doc/kvetto-dev/examples/heartbeat/*.cpp \
    $pkgconfig_flags
readelf -d "$work/heartbeat-pc/Heartbeat" | grep -q 'RUNPATH.*\[/usr/lib/kvetto\]' ||
    fail "the example built with pkg-config has no RUNPATH /usr/lib/kvetto"
tests/elf_search_paths.sh "$work/heartbeat-pc" >/dev/null
"$work/heartbeat-pc/Heartbeat" -Install -Interval:1 >"$work/install.log"
[[ $(cat "$work/install.log") == "Heartbeat installed." ]] ||
    fail "-Install printed '$(cat "$work/install.log")', not its line of success"
kvetto-sc config Heartbeat start= auto >/dev/null
initd stop >/dev/null
initd status >/dev/null && fail "the init script's status says running after stop"
initd start >/dev/null || fail "the init script did not start the manager"
mapfile -t -O "${#scm_pids[@]}" scm_pids < <(installed_scm_pids)
[[ $(tr -dc 0-9 </run/kvetto-scm.pid) == $(manager_pid /var/lib/kvetto) ]] ||
    fail "/run/kvetto-scm.pid does not name the manager of /var/lib/kvetto"
await 30 "the automatic service Heartbeat to run" eval "kvetto-sc query Heartbeat | grep -q RUNNING"
initd status | grep -q 'is running' || fail "the init script's status does not say running"
initd start >/dev/null || fail "start with the manager running failed"
[[ $(installed_scm_pids | wc -l) == 1 ]] || fail "a second start made a second manager"
host=$(pgrep -f "^$work/heartbeat-pc/Heartbeat" || true)
[[ -n $host ]] || fail "no Heartbeat host runs"
# Manual again, so that the manager a client starts next does not start it.
kvetto-sc config Heartbeat start= demand >/dev/null
initd stop >/dev/null || fail "the init script did not stop the manager"
[[ -z $(installed_scm_pids) ]] || fail "a manager still runs after the init script's stop"
alive "$host" && fail "the Heartbeat host (pid $host) outlived its manager"
status=0
initd status >/dev/null || status=$?
((status == 3)) || fail "the init script's status gave $status, not 3, with no manager"
[[ ! -e /run/kvetto-scm.pid ]] || fail "stop left /run/kvetto-scm.pid"
"$work/heartbeat-pc/Heartbeat" -UnInstall | grep -qx 'Heartbeat removed.' ||
    fail "-UnInstall printed no line of success"
echo "    started by the init script, the manager ran the automatic service; stopped, nothing runs"

# ---- KvettoTone from the package: its INI in /etc/kvetto, its data file in the system root
step "packages: KvettoTone -Install and -UnInstall with the packaged /etc/kvetto/KvettoTone.INI"
(cd / && KvettoTone -Install) >"$work/tone.log" || fail "KvettoTone -Install failed"
[[ $(cat "$work/tone.log") == $'ToneSvcA installed.\nToneSvcB installed.' ]] ||
    fail "KvettoTone -Install printed '$(cat "$work/tone.log")'"
kvetto-sc qc ToneSvcB | grep -q 'Kvetto tone service B' || fail "ToneSvcB is not registered"
KvettoTone -start:ToneSvcA
await 30 "ToneSvcA to run" eval "kvetto-sc query ToneSvcA | grep -q RUNNING"
await 10 "ToneSvcA's thread in /var/lib/kvetto/KvettoTone.DAT" \
    grep -qE '^ThreadId=[1-9]' /var/lib/kvetto/KvettoTone.DAT
KvettoTone -UnInstall >"$work/tone.log" || fail "KvettoTone -UnInstall failed"
[[ $(cat "$work/tone.log") == $'ToneSvcA removed.\nToneSvcB removed.' ]] ||
    fail "KvettoTone -UnInstall printed '$(cat "$work/tone.log")'"
for service in ToneSvcA ToneSvcB; do
    kvetto-sc query "$service" >/dev/null 2>&1 && fail "$service is still registered"
done
grep -qE '^ThreadId=0' /var/lib/kvetto/KvettoTone.DAT || fail "ToneSvcA's stop left its thread id"
echo "    the tone services came and went; the data file is in the system root"

# ---- docs/remote.md: its set-up, every command, with this machine as the other one
step "packages: docs/remote.md's set-up against this machine as h1 (a private sshd)"
tools/lib/remote_check.sh 2>&1 | sed 's/^/    /'

# The guide, every command of it, in a directory that holds the packages; the first
# commands install kvetto and kvetto-dev (again: apt-get finds them installed).
cp -r docs "$work/"
installed_ms=$((($(date +%s%N) - started) / 1000000))
tools/lib/guide_check.sh docs/guide.md "$work" | tee "$work/guide.log" | sed 's/^/    /'
# The guide's clock at the check that found the example RUNNING.
running_ms=$(sed -n "s/^guide \[ *\([0-9]*\) ms\] check passed: kvetto-sc query Heartbeat | grep -q 'RUNNING'/\1/p" \
    "$work/guide.log")
[[ -n $running_ms ]] || fail "the guide never found the example RUNNING"
echo "    dpkg -i and the manager: $installed_ms ms; the guide reached a RUNNING example" \
    "$running_ms ms later (its build and a 5 s sleep included)"

# docs/porting.md, every command: the two sample Windows services built from their
# unchanged sources with pkg-config and CMake, installed by their own switch, controlled,
# their messages in the log, removed; it installs the packages again and purges them.
step "packages: docs/porting.md, the Windows samples built and run against the packages"
tools/lib/guide_check.sh docs/porting.md "$work" | sed 's/^/    /'

step "packages: purged"
# The guide purged kvetto and kvetto-dev; kvetto-tone and kvetto-services depend on
# kvetto and went with it when apt-get removed it, or are purged here.
dpkg --purge "${packages[@]}" >/dev/null 2>&1 || true
for pkg in "${packages[@]}"; do
    if dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'installed'; then
        fail "$pkg is still installed after the purge"
    fi
done
left=()
while IFS= read -r path; do
    [[ -z $path || -d $path ]] && continue # directories shared with the system stay
    [[ -e $path || -L $path ]] && left+=("$path")
done <<<"$installed"
((${#left[@]} == 0)) || fail "left behind after the purge: ${left[*]}"
for dir in /var/lib/kvetto /opt/heartbeat /usr/lib/kvetto /usr/include/kvetto \
    /usr/lib/cmake/Kvetto /usr/share/doc/kvetto-dev; do
    [[ ! -e $dir ]] || fail "left behind after the purge: $dir"
done
# The installed manager ended with the package (managers of other trees may run here).
for pid in $(pgrep -x kvetto-scm || true); do
    if [[ $(readlink "/proc/$pid/exe" 2>/dev/null) == /usr/bin/kvetto-scm* ]]; then
        fail "the installed kvetto-scm (pid $pid) still runs after the purge"
    fi
done
echo "    nothing left: $(wc -l <<<"$installed") paths of dpkg -L checked"

# ---- configuration on remove and purge; the runtime directory on purge
step "packages: removed, the configuration stays; purged, it goes, and so does /run/kvetto"
dpkg -i "$work"/kvetto_*.deb >/dev/null
echo '; the administrator was here' >>/etc/kvetto/platform.ini
kvetto-sc query >/dev/null
scm_pids+=("$(manager_pid /var/lib/kvetto)")
# A user's listener directory, as a program of uid 65534 leaves it.
install -d -m 0700 -o 65534 /run/kvetto/65534
dpkg -r kvetto >/dev/null
grep -q 'the administrator was here' /etc/kvetto/platform.ini ||
    fail "the removal did not keep the changed /etc/kvetto/platform.ini"
[[ -x /etc/init.d/kvetto-scm ]] || fail "the removal did not keep the init script"
[[ -z $(installed_scm_pids) ]] || fail "a manager still runs after the removal"
dpkg --purge kvetto >/dev/null
for path in /etc/kvetto /etc/init.d/kvetto-scm /run/kvetto /run/kvetto-scm.pid /var/lib/kvetto; do
    [[ ! -e $path ]] || fail "left behind after the purge: $path"
done
! ls /etc/rc?.d/*kvetto-scm >/dev/null 2>&1 || fail "the purge left the init script's links"
echo "    the changed configuration outlived the removal; the purge took it and /run/kvetto"
