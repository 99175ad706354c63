#!/usr/bin/env bash
# Every built plug-in exports exactly Qt's two plug-in entry points.
set -u
dir=${1:?plug-in directory}
status=0
count=0
for plugin in "$dir"/vexo_*.so; do
    [ -e "$plugin" ] || continue
    count=$((count + 1))
    exports=$(nm -D --defined-only "$plugin" | awk '{print $3}' | sort | tr '\n' ' ')
    if [ "$exports" != "qt_plugin_instance qt_plugin_query_metadata_v2 " ]; then
        echo "FAIL: $plugin exports: $exports"
        status=1
    fi
    case "$(basename "$plugin")" in
        lib*) echo "FAIL: $plugin has a lib prefix"; status=1 ;;
    esac
done
if [ "$count" -eq 0 ]; then
    echo "FAIL: no plug-ins in $dir"
    exit 1
fi
echo "$count plug-ins checked"
exit $status
