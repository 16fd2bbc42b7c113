#!/bin/sh
# Packs the sequence demo package:
#   build.sh CABPACK PLUGIN_LIBRARY OUTPUT_DIR
# OUTPUT_DIR receives install.cab (the main store) and demo_layer.cab (the layer store); it is the
# package's configuration folder (CONFIG_DIR). PLUGIN_LIBRARY is the built seqdemo_plugin.so.
set -eu
[ $# -eq 3 ] || { echo "usage: build.sh CABPACK PLUGIN_LIBRARY OUTPUT_DIR" >&2; exit 2; }
cabpack=$1
plugin=$2
out=$3
here=$(cd "$(dirname "$0")" && pwd)

mkdir -p "$out/layer-src"
cp "$here/layer/manifest.txt" "$here/layer/demolayer.xml" "$here/layer/readme.txt" "$out/layer-src/"
cp "$plugin" "$out/layer-src/seqdemo_plugin.so"
"$cabpack" "$here/store/manifest.txt" "$out/install.cab"
"$cabpack" "$out/layer-src/manifest.txt" "$out/demo_layer.cab"
rm -rf "$out/layer-src"
