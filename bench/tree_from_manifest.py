# A tree of the real portable installation's shape: the sizes and paths of
# TREE-MANIFEST.tsv, filled with "text" (real text of the shared real-data
# folder, each file cycled from an offset seeded by its path: compressible),
# "random" (seeded PRNG bytes: incompressible) or "mixed" (text for text
# extensions, random for the rest).
#
#   python3 bench/tree_from_manifest.py MANIFEST REALDATA ROOT KIND
import hashlib, os, random, sys
manifest, realdata, root, kind = sys.argv[1:]
TEXT = {"lua", "eel", "jsfx", "jsfx-inc", "py", "txt", "ini", "xml", "md", "html", "rpl",
        "rgt", "ReaperOSC", "css", "js", "json", "csv", "eel2"}
corpus = bytearray()
for folder, _, names in sorted(os.walk(realdata)):
    for name in sorted(names):
        if name.rsplit(".", 1)[-1] in TEXT:
            with open(os.path.join(folder, name), "rb") as f:
                corpus += f.read()
corpus = bytes(corpus)
def text(path, size):
    start = int.from_bytes(hashlib.sha256(path.encode()).digest()[:8], "little") % len(corpus)
    out = bytearray()
    while len(out) < size:
        out += corpus[start:start + size - len(out)]
        start = 0
    return bytes(out)
def noise(path, size):
    return random.Random(path).randbytes(size)
for line in open(manifest, encoding="utf-8"):
    size, path = line.rstrip("\n").split("\t", 1)
    if not size.isdigit():  # rows whose size the listing could not read
        continue
    size = int(size)
    ext = path.rsplit(".", 1)[-1] if "." in path else ""
    use_text = kind == "text" or (kind == "mixed" and ext in TEXT)
    target = os.path.join(root, path)
    os.makedirs(os.path.dirname(target), exist_ok=True)
    with open(target, "wb") as f:
        f.write(text(path, size) if use_text else noise(path, size))
