# Makes the GIMP 3 compositing fixtures: one small document per layer mode
# (two layers, the upper one in the mode at 80 %) and per group shape, each
# with GIMP's own flattening beside it. Run inside GIMP 3:
#   gimp-console-3.0 -i --batch-interpreter python-fu-eval \
#       -b 'OUT="DIR"; exec(open("make-gimp3-modes.py").read())' --quit
import gi
gi.require_version("Gimp", "3.0")
from gi.repository import Gimp, Gegl, Gio

W, H = 16, 12


def pattern(kind):
    data = bytearray()
    for y in range(H):
        for x in range(W):
            if kind == "bottom":
                a = 255 if y < H - 3 else 128 if y < H - 1 else 0
                data += bytes([(x * 17) % 256, (y * 23 + 40) % 256, (255 - x * 9) % 256, a])
            else:
                a = [255, 200, 128, 60, 0][(x + y) % 5]
                data += bytes([(255 - y * 19) % 256, (x * 15 + 7) % 256, ((x * y * 7) + 90) % 256, a])
    return bytes(data)


def add_layer(img, parent, position, name, kind, mode, opacity):
    layer = Gimp.Layer.new(img, name, W, H, Gimp.ImageType.RGBA_IMAGE, opacity, Gimp.LayerMode(mode))
    img.insert_layer(layer, parent, position)
    buf = layer.get_buffer()
    buf.set(Gegl.Rectangle.new(0, 0, W, H), "R'G'B'A u8", pattern(kind))
    buf.flush()
    layer.update(0, 0, W, H)
    return layer


def save(img, name):
    path = OUT + "/" + name + ".xcf"
    proc = Gimp.get_pdb().lookup_procedure("gimp-xcf-save")
    cfg = proc.create_config()
    cfg.set_property("run-mode", Gimp.RunMode.NONINTERACTIVE)
    cfg.set_property("image", img)
    cfg.set_property("file", Gio.File.new_for_path(path))
    proc.run(cfg)
    loaded = Gimp.file_load(Gimp.RunMode.NONINTERACTIVE, Gio.File.new_for_path(path))
    flat = loaded.duplicate()
    flat.merge_visible_layers(Gimp.MergeType.CLIP_TO_IMAGE)
    layer = flat.get_layers()[0]
    layer.resize_to_image_size()
    Gimp.file_save(Gimp.RunMode.NONINTERACTIVE, flat, Gio.File.new_for_path(OUT + "/" + name + ".png"), None)


MODES = [1] + list(range(3, 22)) + [23, 24, 25, 26, 27, 28] + list(range(30, 61))
for mode in MODES:
    img = Gimp.Image.new(W, H, Gimp.ImageBaseType.RGB)
    add_layer(img, None, 0, "bottom", "bottom", 28, 100.0)
    add_layer(img, None, 0, "top", "top", mode, 80.0)
    save(img, "mode-%02d" % mode)

# Groups: pass-through with a multiply and a normal child; a normal group of
# the same children at 75 %; a masked normal group; a masked pass-through
# group at 60 %.
for name, group_mode, opacity, masked in (("group-pass-through", 61, 100.0, False),
                                          ("group-normal", 28, 75.0, False),
                                          ("group-masked", 28, 100.0, True),
                                          ("group-pass-through-masked", 61, 60.0, True)):
    img = Gimp.Image.new(W, H, Gimp.ImageBaseType.RGB)
    add_layer(img, None, 0, "bottom", "bottom", 28, 100.0)
    group = Gimp.GroupLayer.new(img, "group")
    img.insert_layer(group, None, 0)
    group.set_mode(Gimp.LayerMode(group_mode))
    group.set_opacity(opacity)
    add_layer(img, group, 0, "multiply", "top", 30, 100.0)
    add_layer(img, group, 0, "normal", "bottom", 28, 50.0)
    if masked:
        mask = group.create_mask(Gimp.AddMaskType.WHITE)
        group.add_mask(mask)
        buf = mask.get_buffer()
        buf.set(Gegl.Rectangle.new(0, 0, W, H), "Y u8",
                bytes((x * 16 + y * 5) % 256 for y in range(H) for x in range(W)))
        buf.flush()
    save(img, name)

# A stack whose addition leaves light above 1.0 for the layers above it,
# which GIMP keeps unclamped between layers.
img = Gimp.Image.new(W, H, Gimp.ImageBaseType.RGB)
add_layer(img, None, 0, "bottom", "bottom", 28, 100.0)
add_layer(img, None, 0, "addition", "top", 33, 100.0)
add_layer(img, None, 0, "addition again", "bottom", 33, 100.0)
add_layer(img, None, 0, "subtract", "top", 34, 90.0)
add_layer(img, None, 0, "darken", "bottom", 35, 70.0)
save(img, "stack-unclamped")

# A burn layer drives blue to -10^6 in its blend space; the HSV hue layer
# above it scales the layer's colour to that range, where the rounding of
# GIMP's order of operations shows in the channels that stay in [0, 1].
def far_pattern(kind):
    data = bytearray()
    for y in range(H):
        for x in range(W):
            if kind == "backdrop":
                data += bytes([120 + x * 6, 100 + y * 8, 130, 255])
            elif kind == "burn":
                data += bytes([138, 140, 0, 200])
            else:
                data += bytes([165 + y, 160, 162 + x % 3, 152])
    return bytes(data)


img = Gimp.Image.new(W, H, Gimp.ImageBaseType.RGB)
for name, kind, mode, opacity in (("backdrop", "backdrop", 28, 100.0), ("burn", "burn", 43, 50.0),
                                  ("hsv hue", "hue", 37, 60.0)):
    layer = add_layer(img, None, 0, name, "bottom", mode, opacity)
    layer.get_buffer().set(Gegl.Rectangle.new(0, 0, W, H), "R'G'B'A u8", far_pattern(kind))
    layer.update(0, 0, W, H)
save(img, "stack-hsv-hue-far")

# Stated spaces and composite modes; the upper layers of the composite modes
# are smaller than the canvas and offset, so that what they do outside
# themselves shows.
SPACES = {"auto": 0, "linear": 1, "non-linear": 2, "lab": 3, "perceptual": 4}
COMPOSITES = {"auto": 0, "union": 1, "clip-to-backdrop": 2, "clip-to-layer": 3, "intersection": 4}
for name, mode, blend, composite_space, composite, small in (
        ("multiply-union", 30, "auto", "auto", "union", True),
        ("screen-clip-to-layer", 31, "auto", "auto", "clip-to-layer", True),
        ("overlay-intersection", 23, "auto", "auto", "intersection", True),
        ("normal-clip-to-backdrop", 28, "auto", "auto", "clip-to-backdrop", True),
        ("normal-perceptual", 28, "auto", "perceptual", "auto", False),
        ("multiply-perceptual", 30, "perceptual", "perceptual", "auto", False),
        ("screen-linear", 31, "linear", "auto", "auto", False),
        ("multiply-lab", 30, "lab", "auto", "auto", False),
        ("addition-perceptual-union", 33, "auto", "perceptual", "union", True)):
    img = Gimp.Image.new(W, H, Gimp.ImageBaseType.RGB)
    add_layer(img, None, 0, "bottom", "bottom", 28, 100.0)
    top = add_layer(img, None, 0, "top", "top", mode, 80.0)
    if small:
        top.resize(10, 7, -4, -3)
    top.set_blend_space(Gimp.LayerColorSpace(SPACES[blend]))
    top.set_composite_space(Gimp.LayerColorSpace(SPACES[composite_space]))
    top.set_composite_mode(Gimp.LayerCompositeMode(COMPOSITES[composite]))
    save(img, "composite-" + name)
