#!/bin/bash -eu
# Builds Qt's base modules, libjxl, dav1d and libavif from the sources the
# Dockerfile fetched into $SRC, into $WORK/deps, without the sanitizer and
# coverage flags: the fuzzers look for faults in the plug-ins, and ASan and
# UBSan need no instrumented dependencies. Writes $WORK/deps/environment,
# which points CMake, pkg-config and the loader at them.
prefix=$WORK/deps
saved_cflags=$CFLAGS saved_cxxflags=$CXXFLAGS
export CFLAGS="-O2" CXXFLAGS="-O2"
if [ ! -f "$prefix/lib/libQt6Gui.so" ]; then
    cmake -S "$SRC/qtbase" -B "$WORK/qtbase" -G Ninja -DCMAKE_INSTALL_PREFIX="$prefix" \
        -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=ON -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF \
        -DFEATURE_opengl=OFF -DFEATURE_dbus=OFF -DFEATURE_icu=OFF -DFEATURE_glib=OFF -DFEATURE_xcb=OFF \
        -DFEATURE_vulkan=OFF -DFEATURE_sql=OFF -DFEATURE_network=OFF -DFEATURE_fontconfig=OFF \
        -DFEATURE_system_freetype=OFF -DFEATURE_system_harfbuzz=OFF -DFEATURE_system_pcre2=OFF \
        -DQT_QPA_DEFAULT_PLATFORM=offscreen
    cmake --build "$WORK/qtbase" && cmake --install "$WORK/qtbase"
fi
if [ ! -f "$prefix/lib/libjxl.so" ]; then
    cmake -S "$SRC/libjxl" -B "$WORK/libjxl" -G Ninja -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_BUILD_TYPE=Release \
        -DBUILD_TESTING=OFF -DJPEGXL_ENABLE_TOOLS=OFF -DJPEGXL_ENABLE_BENCHMARK=OFF -DJPEGXL_ENABLE_EXAMPLES=OFF \
        -DJPEGXL_ENABLE_MANPAGES=OFF -DJPEGXL_ENABLE_JNI=OFF -DJPEGXL_ENABLE_SJPEG=OFF -DJPEGXL_ENABLE_OPENEXR=OFF \
        -DJPEGXL_ENABLE_SKCMS=ON -DJPEGXL_FORCE_SYSTEM_BROTLI=OFF -DJPEGXL_FORCE_SYSTEM_HWY=OFF
    cmake --build "$WORK/libjxl" && cmake --install "$WORK/libjxl"
fi
if [ ! -f "$prefix/lib/libdav1d.so" ]; then
    meson setup "$WORK/dav1d" "$SRC/dav1d" --prefix="$prefix" --libdir=lib --buildtype=release \
        -Denable_tools=false -Denable_tests=false
    ninja -C "$WORK/dav1d" install
fi
if [ ! -f "$prefix/lib/libavif.so" ]; then
    PKG_CONFIG_PATH="$prefix/lib/pkgconfig" cmake -S "$SRC/libavif" -B "$WORK/libavif" -G Ninja \
        -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib -DCMAKE_BUILD_TYPE=Release \
        -DAVIF_CODEC_DAV1D=ON -DAVIF_BUILD_APPS=OFF -DAVIF_BUILD_TESTS=OFF
    cmake --build "$WORK/libavif" && cmake --install "$WORK/libavif"
fi
export CFLAGS=$saved_cflags CXXFLAGS=$saved_cxxflags
cat >"$prefix/environment" <<ENVIRONMENT
export CMAKE_PREFIX_PATH="$prefix"
export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
export LD_LIBRARY_PATH="$prefix/lib\${LD_LIBRARY_PATH:+:\$LD_LIBRARY_PATH}"
export PATH="$prefix/bin:\$PATH"
ENVIRONMENT
