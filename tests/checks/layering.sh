#!/usr/bin/env bash
# Every #include "<folder>/..." of the library and the program against the layers' rules: the
# layer of the including file must list the layer that owns the header (or be that layer), and a
# folder's detail/ headers are for the layer that owns the folder alone. The rules are the USES
# lists of CMakeLists.txt, which CMake writes to the build folder as layers.txt:
#   layer|files it owns, without extension, and folders it owns, ending in /|the layers it uses
# A file or included header that no layer owns fails too. Includes of other folders (the program's
# own "app.hpp", say) are not the layers' business.
#   tests/checks/layering.sh LAYERS_TXT SRC_DIR
set -euo pipefail
rules=$1
src=${2%/}
root=$(dirname "$src")
folders=$(cd "$src" && find . -mindepth 1 -maxdepth 1 -type d -printf '%f ')
mapfile -t files < <(cd "$root" && find "$(basename "$src")" -type f \( -name '*.cpp' -o -name '*.hpp' \) | sort)
[ "${#files[@]}" -gt 0 ] || { echo "no sources under $src" >&2; exit 2; }

cd "$root"
awk -v folders="$folders" '
function owner(path,    stem, best, f) {
    stem = path
    sub(/\.[^.\/]*$/, "", stem)
    if (stem in stem_owner) return stem_owner[stem]
    best = ""
    for (f in folder_owner)
        if (index(path, f) == 1 && length(f) > length(best)) best = f
    return best == "" ? "" : folder_owner[best]
}
function owned_folder(path,    f) {
    # the folder whose detail/ this is, e.g. "core/" for "core/detail/channel_state.hpp"
    f = path
    sub(/detail\/.*$/, "", f)
    return f
}
BEGIN {
    n = split(folders, list, " ")
    for (i = 1; i <= n; i++) top[list[i]] = 1
}
FNR == NR {
    if ($0 ~ /^#/ || $0 == "") next
    split($0, part, "|")
    name = part[1]
    known[name] = 1
    k = split(part[2], owns, " ")
    for (i = 1; i <= k; i++) {
        if (owns[i] ~ /\/$/) folder_owner[owns[i]] = name
        else stem_owner[owns[i]] = name
        top[substr(owns[i], 1, index(owns[i], "/") - 1)] = 1
    }
    uses_text[name] = part[3]
    k = split(part[3], deps, " ")
    for (i = 1; i <= k; i++) may[name, deps[i]] = 1
    next
}
FNR == 1 {
    file = FILENAME
    rel = substr(file, index(file, "/") + 1)
    layer = owner(rel)
    if (layer == "") {
        printf "%s: in no layer (each file of src/ belongs to a tessary_layer of CMakeLists.txt)\n", file
        bad = 1
    }
}
layer != "" && match($0, /^[ \t]*#[ \t]*include[ \t]*"[^"]*"/) {
    header = substr($0, RSTART, RLENGTH)
    sub(/^[^"]*"/, "", header)
    sub(/"$/, "", header)
    slash = index(header, "/")
    if (slash == 0 || !(substr(header, 1, slash - 1) in top)) next
    used = owner(header)
    where = sprintf("%s:%d: #include \"%s\"", file, FNR, header)
    if (used == "") {
        printf "%s: no layer owns %s\n", where, header
        bad = 1
    } else if (header ~ /(^|\/)detail\// && used != layer) {
        printf "%s: %sdetail/ is internal to %s\n", where, owned_folder(header), used
        bad = 1
    } else if (used != layer && !((layer, used) in may)) {
        printf "%s: %s may not use %s (%s uses: %s)\n", where, layer, used, layer,
               uses_text[layer] == "" ? "nothing" : uses_text[layer]
        bad = 1
    }
}
END { exit bad }
' "$rules" "${files[@]}" && echo "every include of ${#files[@]} files keeps to its layer's rules"
