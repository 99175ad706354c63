#!/usr/bin/env bash
# Every built plug-in exports exactly Qt's two plug-in entry points, and
# every engine beside them exactly the two engine entry points. A plug-in
# with an engine links none of the engine's codec libraries: they are what
# the engine is there to keep out of programs that never use the format.
set -u
dir=${1:?plug-in directory}
status=0
count=0
check_exports() {
    local library=$1 expected=$2 exports
    exports=$(nm -D --defined-only "$library" | awk '{print $3}' | sort | tr '\n' ' ')
    if [ "$exports" != "$expected" ]; then
        echo "FAIL: $library exports: $exports"
        status=1
    fi
    case "$(basename "$library")" in
        lib*) echo "FAIL: $library has a lib prefix"; status=1 ;;
    esac
}
for plugin in "$dir"/vexo_*.so; do
    [ -e "$plugin" ] || continue
    count=$((count + 1))
    check_exports "$plugin" "qt_plugin_instance qt_plugin_query_metadata_v2 "
done
for engine in "$dir"/vexo-engines/vexo_*_engine.so; do
    [ -e "$engine" ] || continue
    check_exports "$engine" "vexo_engine_capabilities vexo_engine_create "
    plugin=$(basename "$engine" _engine.so)
    if [ ! -e "$dir/$plugin.so" ]; then
        echo "FAIL: $engine has no plug-in $plugin.so"
        status=1
        continue
    fi
    needed=$(readelf -d "$dir/$plugin.so" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
    for library in $(readelf -d "$engine" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
        case "$library" in
            libQt6*|libGL*|libOpenGL*|libEGL*|libstdc++*|libgcc_s*|libc.so*|libm.so*|ld-linux*|libasan*|libubsan*) ;;
            *) if grep -qxF "$library" <<<"$needed"; then
                   echo "FAIL: $plugin.so links $library, which only its engine needs"
                   status=1
               fi ;;
        esac
    done
done
if [ "$count" -eq 0 ]; then
    echo "FAIL: no plug-ins in $dir"
    exit 1
fi
echo "$count plug-ins checked"
exit $status
