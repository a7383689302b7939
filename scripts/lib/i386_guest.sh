#!/usr/bin/env bash
# Builds, once per machine, a Debian 12 i386 guest that runs Debian's 32-bit Wine under
# qemu-system-i386, so the i686 product can run for real. The result is cached outside the work
# tree, keyed by a hash of this recipe (this script and scripts/lib/i386-guest/), so a changed
# recipe builds a new image and an unchanged one is reused.
#
# Usage: i386_guest.sh build   builds if needed; prints the image directory as its last line
#        i386_guest.sh path    prints the image directory (it may not exist yet)
#
# The image directory holds: disk.img (ext4 root with a ready Wine prefix), vmlinuz, initrd.img.
# First build on a fresh machine: about 10 to 15 minutes, almost all of it the guest's own
# package set-up under full emulation.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
recipe_dir="$here/i386-guest"
cache_root="${QEL_I386_CACHE:-/var/cache/qel-assistant/i386-guest}"

# The guest's package set. The kernel is only unpacked on the host; it never gets installed in
# the guest (its initramfs hook alone takes over ten minutes under emulation).
guest_packages=(linux-image-686 busybox-static wine wine32 python3 procps iproute2)
guest_prefix=/opt/qel/prefix

recipe_hash() {
  (cat "$here/i386_guest.sh"; find "$recipe_dir" -type f | LC_ALL=C sort | xargs cat) |
    sha256sum | cut -c1-16
}
image_dir="$cache_root/$(recipe_hash)"

started=$SECONDS
stage_started=$SECONDS
stage() {
  echo "[i386 guest] $1 ($((SECONDS - stage_started)) s, total $((SECONDS - started)) s)"
  stage_started=$SECONDS
}

# The Debian mirror as apt on this machine is configured: the first "deb" source that carries
# bookworm's main component (deb822 .sources files first, then sources.list).
debian_mirror() {
  python3 - <<'PY'
import glob, re, sys

def deb822(path):
    for stanza in re.split(r"\n\s*\n", open(path, encoding="utf-8").read()):
        fields = {}
        for line in stanza.splitlines():
            if line.startswith("#") or ":" not in line or line[0].isspace():
                continue
            key, _, value = line.partition(":")
            fields[key.strip().lower()] = value.split()
        if fields.get("enabled", ["yes"])[0].lower() == "no":
            continue
        if "deb" in fields.get("types", []) and "bookworm" in fields.get("suites", []) \
                and "main" in fields.get("components", []):
            yield from fields.get("uris", [])

def one_line(path):
    for line in open(path, encoding="utf-8"):
        words = re.sub(r"\[[^]]*\]", " ", line.split("#", 1)[0]).split()
        if len(words) >= 4 and words[0] == "deb" and words[2] == "bookworm" and "main" in words[3:]:
            yield words[1]

paths = sorted(glob.glob("/etc/apt/sources.list.d/*.sources"))
lists = ["/etc/apt/sources.list"] + sorted(glob.glob("/etc/apt/sources.list.d/*.list"))
for path in paths:
    for uri in deb822(path):
        print(uri); sys.exit(0)
for path in lists:
    try:
        for uri in one_line(path):
            print(uri); sys.exit(0)
    except FileNotFoundError:
        pass
sys.exit("no Debian bookworm main source in apt's configuration")
PY
}

# First stage on the host: unpack the base system and fetch every package; nothing i386 runs.
first_stage() {
  local rootfs="$1" mirror="$2"
  local include
  include="$(IFS=,; echo "${guest_packages[*]}")"
  debootstrap --foreign --arch=i386 --variant=minbase --include="$include" bookworm "$rootfs" \
    "$mirror" >"$work/debootstrap.log" 2>&1 || {
    tail -n 30 "$work/debootstrap.log" >&2
    return 1
  }
  # Believing it runs in a container, debootstrap may leave /proc as a link to itself.
  if [ -L "$rootfs/proc" ]; then rm "$rootfs/proc"; fi
  mkdir -p "$rootfs/proc" "$rootfs/sys" "$rootfs/dev" "$rootfs/tmp" "$rootfs/run"
}

# Takes kernel, its modules and busybox out of the fetched packages, and keeps the kernel and the
# initramfs tools out of the guest's second stage.
unpack_kernel() {
  local rootfs="$1" archives="$1/var/cache/apt/archives"
  local deb
  deb="$(ls "$archives"/linux-image-[0-9]*-686_*.deb | head -n 1)"
  dpkg-deb -x "$deb" "$work/kernel"
  dpkg-deb -x "$(ls "$archives"/busybox-static_*.deb | head -n 1)" "$work/busybox"
  cp "$(ls "$work"/kernel/boot/vmlinuz-* | head -n 1)" "$work/out/vmlinuz"
  # debootstrap/base is one line of package names; debpaths has one "name path" line each.
  local dropped='^(linux-image-.*|initramfs-tools(-core)?|linux-base|klibc-utils|libklibc)$'
  tr ' ' '\n' <"$rootfs/debootstrap/base" | grep -Ev "$dropped" | grep . | tr '\n' ' ' \
    >"$work/base"
  mv "$work/base" "$rootfs/debootstrap/base"
  awk -v dropped="$dropped" '$1 !~ dropped' "$rootfs/debootstrap/debpaths" >"$work/debpaths"
  mv "$work/debpaths" "$rootfs/debootstrap/debpaths"
  rm -f "$archives"/linux-image-*.deb
}

# A busybox initramfs that loads the virtio and ext4 modules (with their dependencies, in order)
# and switches to the root disk.
make_initramfs() {
  local modules_root ramfs="$work/initramfs" wanted=(virtio_pci virtio_blk virtio_net crc32c_generic ext4)
  modules_root="$(ls -d "$work"/kernel/lib/modules/* | head -n 1)"
  mkdir -p "$ramfs"/{bin,dev,proc,sys,newroot,modules}
  cp "$work/busybox/bin/busybox" "$ramfs/bin/busybox"
  python3 - "$modules_root" "$ramfs/modules" "${wanted[@]}" <<'PY'
import os, re, shutil, sys
root, out, wanted = sys.argv[1], sys.argv[2], sys.argv[3:]
# No depmod here: each module names its dependencies in its own .modinfo strings.
paths = {}
for folder, _, files in os.walk(root):
    for f in files:
        if f.endswith(".ko"):
            paths[f[:-3].replace("-", "_")] = os.path.join(folder, f)
def depends(name):
    data = open(paths[name], "rb").read()
    m = re.search(rb"\0depends=([^\0]*)\0", data)
    return [d.decode().replace("-", "_") for d in m.group(1).split(b",") if d] if m else []
order = []
def visit(name):
    if name in order:
        return
    for dep in depends(name):
        visit(dep)
    order.append(name)
for name in wanted:
    visit(name)
with open(os.path.join(out, "order"), "w") as listing:
    for i, name in enumerate(order):
        dst = "%02d-%s.ko" % (i, name)
        shutil.copy(paths[name], os.path.join(out, dst))
        listing.write(dst + "\n")
PY
  install -m 755 "$recipe_dir/initramfs-init" "$ramfs/init"
  (cd "$ramfs" && find . | cpio -o -H newc --quiet | gzip -1) >"$work/out/initrd.img"
}

# The guest's own start script, and busybox for it (the base system is not configured yet when it
# first runs).
install_guest_init() {
  local rootfs="$1"
  mkdir -p "$rootfs/qel"
  cp "$work/busybox/bin/busybox" "$rootfs/qel/busybox"
  install -m 755 "$recipe_dir/guest-init" "$rootfs/qel/guest-init"
  echo "$guest_prefix" >"$rootfs/qel/prefix-path"
}

# Boots the image once, writable: the guest runs debootstrap's second stage and makes the Wine
# prefix, reporting its steps on the serial console, and powers off.
second_stage_boot() {
  local log="$work/second-stage.log"
  timeout 3600 qemu-system-i386 -cpu max,-smap -smp 2 -m 1536 -accel tcg -display none \
    -no-reboot -monitor none -serial "file:$log" \
    -kernel "$work/out/vmlinuz" -initrd "$work/out/initrd.img" \
    -append "console=ttyS0 quiet panic=-1 qel.mode=build" \
    -drive "file=$work/out/disk.img,format=raw,if=virtio,cache=unsafe" \
    -nic none &
  local qemu=$! seen=0 line
  while kill -0 "$qemu" 2>/dev/null; do
    sleep 5
    # Relays the guest's own step lines as they appear.
    while IFS= read -r line; do
      stage "guest: ${line#QEL-STEP }"
    done < <(grep -a '^QEL-STEP ' "$log" 2>/dev/null | tail -n +$((seen + 1)))
    seen="$(grep -ac '^QEL-STEP ' "$log" 2>/dev/null || true)"
  done
  wait "$qemu" || true
  if ! grep -aq '^QEL-BUILD-OK' "$log"; then
    tail -n 40 "$log" >&2
    echo "the guest's set-up failed (full console log: $log)" >&2
    return 1
  fi
}

build() {
  mkdir -p "$cache_root"
  exec 9>"$cache_root/.lock"
  flock 9
  if [ -f "$image_dir/ready" ]; then return 0; fi
  if [ "$(id -u)" -ne 0 ]; then
    echo "building the i386 guest needs root (debootstrap)" >&2
    return 1
  fi
  "$here/deps.sh" i386
  stage "packages ready"
  work="$image_dir.build"
  rm -rf "$work"
  mkdir -p "$work/out"
  local mirror
  mirror="$(debian_mirror)"
  echo "[i386 guest] building in $work from $mirror (first time: about 10 to 15 minutes)"
  first_stage "$work/rootfs" "$mirror"
  stage "first stage (download and unpack)"
  unpack_kernel "$work/rootfs"
  make_initramfs
  install_guest_init "$work/rootfs"
  truncate -s 4G "$work/out/disk.img"
  mkfs.ext4 -q -F -L qelroot -d "$work/rootfs" "$work/out/disk.img"
  rm -rf "$work/rootfs"
  stage "kernel, initramfs and disk image"
  second_stage_boot
  stage "second stage in the guest"
  rm -rf "$image_dir"
  mv "$work/out" "$image_dir"
  cp "$work/second-stage.log" "$image_dir/build-console.log"
  rm -rf "$work"
  touch "$image_dir/ready"
  # Older recipes' images are of no further use.
  find "$cache_root" -mindepth 1 -maxdepth 1 -type d ! -path "$image_dir" -exec rm -rf {} +
  stage "image ready: $image_dir"
}

case "${1:-build}" in
  build) build >&2; echo "$image_dir" ;;
  path) echo "$image_dir" ;;
  *) echo "usage: $0 build|path" >&2; exit 2 ;;
esac
