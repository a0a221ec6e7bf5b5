# Shared by the project's scripts: package set-up, JUCE and the build folder.
# shellcheck shell=bash

ZIVO_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
ZIVO_BUILD_DIR="${ZIVO_BUILD_DIR:-$ZIVO_ROOT/build}"

# Debian packages the build, the tests and the tools need.
ZIVO_PACKAGES=(
    build-essential cmake ninja-build dpkg-dev pkg-config ccache patch
    gpgv debian-archive-keyring
    libx11-dev libxtst-dev libxrandr-dev libxinerama-dev libxcursor-dev libxext-dev libxcomposite-dev
    libasound2-dev libfreetype-dev libfontconfig1-dev libgl1-mesa-dev
    libjpeg-dev libpng-dev zlib1g-dev libflac-dev libvorbis-dev libogg-dev libexpat1-dev
    libgtest-dev libbenchmark-dev
    libjack-jackd2-dev jackd2 shared-mime-info
    lv2-dev sordi lilv-utils
    xvfb xauth
    clang libclang-rt-14-dev
)

say() { printf '==> %s\n' "$*" >&2; }

as_root() {
    if [[ $(id -u) -eq 0 ]]; then "$@"; else sudo "$@"; fi
}

# Installs the packages that are missing, and nothing when all are present.
zivo_install_packages() {
    local missing=()
    local package
    for package in "${ZIVO_PACKAGES[@]}"; do
        if ! dpkg-query -W -f '${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
            missing+=("$package")
        fi
    done
    if [[ ${#missing[@]} -eq 0 ]]; then
        return 0
    fi
    say "installing: ${missing[*]}"
    as_root apt-get update -qq
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# Configures the build folder once; later builds re-run CMake only when needed.
zivo_configure() {
    if [[ ! -f "$ZIVO_BUILD_DIR/build.ninja" ]]; then
        say "configuring $ZIVO_BUILD_DIR"
        cmake -S "$ZIVO_ROOT" -B "$ZIVO_BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release "$@"
    fi
}

zivo_setup() {
    zivo_install_packages
    export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
    # Paths inside the checkout hash as relative ones, so every clone shares the cache.
    export CCACHE_BASEDIR="$ZIVO_ROOT"
    ccache --max-size=5G >/dev/null 2>&1 || true
    say "JUCE: $(bash "$ZIVO_ROOT/scripts/fetch-juce" | tail -n 1)"
}

zivo_bundle_dir() {
    echo "$ZIVO_BUILD_DIR/ZIVO_artefacts/Release/VST3/QEL ZIVO.vst3"
}
