# Configures and builds into ./build, then installs the engine library where the module and
# locutor look for it. Sourced by test.sh and demo.sh.
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUIREL_WERROR=ON >/dev/null
cmake --build build -j2
if [ "$(id -u)" = 0 ]; then
    cmake --install build >/dev/null
    ldconfig
fi
