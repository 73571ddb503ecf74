# Shared by the scripts in tools/: package installation and step reporting.

# Each step line carries the minutes and seconds since the first script of the run began
# (the clock is exported, so the package check's steps count from tools/test's start).
: "${KVETTO_STEP_CLOCK:=$(date +%s)}"
export KVETTO_STEP_CLOCK
step() {
    local elapsed=$(($(date +%s) - KVETTO_STEP_CLOCK))
    printf '==> [%d:%02d] %s\n' $((elapsed / 60)) $((elapsed % 60)) "$*"
}

# Installs the Debian packages that are not installed yet (apt-get update first, once).
#   ensure_packages [--no-install-recommends] PACKAGE...
ensure_packages() {
    local options=()
    if [[ ${1:-} == --no-install-recommends ]]; then
        options=("$1")
        shift
    fi
    local missing=()
    local pkg
    for pkg in "$@"; do
        if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
            missing+=("$pkg")
        fi
    done
    if ((${#missing[@]} == 0)); then
        return 0
    fi
    step "installing ${missing[*]}"
    local sudo=()
    if ((EUID != 0)); then
        sudo=(sudo)
    fi
    "${sudo[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq "${options[@]}" \
        "${missing[@]}" >/dev/null
}

# The packages every build of the tree needs.
KVETTO_BUILD_PACKAGES=(
    cmake ninja-build g++ clang-format
    libgtest-dev libgmock-dev googletest libbenchmark-dev
    libsqlite3-dev libasound2-dev qt6-base-dev libsystemd-dev pkg-config
    # kvetto-sc --json (header-only)
    nlohmann-json3-dev
    clang
    # the windows' tests in Xvfb, driven by xdotool, with xwd/netpbm screenshots
    xvfb xdotool x11-apps netpbm
    # remote managers: a private sshd on 127.0.0.1 and the ssh client
    openssh-client openssh-server
    # the manual pages, made from each program's --help and --version
    help2man
)
# The Ansible module's test (ansible-playbook), without the recommended collections of
# the ansible package (some 250 MB that the test does not use).
KVETTO_TEST_PACKAGES_WITHOUT_RECOMMENDS=(ansible-core)
# What the package check needs besides: lintian, systemd-analyze for the unit, and man to
# render the installed manual pages.
KVETTO_PACKAGE_CHECK_PACKAGES=(lintian systemd man-db)
KVETTO_WINDOWS_PACKAGES=(
    g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix wine64 fonts-wine
)

# wine64 lives outside PATH on Debian.
find_wine64() {
    if [[ -x /usr/lib/wine/wine64 ]]; then
        echo /usr/lib/wine/wine64
    else
        command -v wine64
    fi
}
