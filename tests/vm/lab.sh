# The VM lab's pieces, made from Debian's archive alone and kept in a cache outside the checkout
# (so a fresh clone reuses them): Debian's own kernel with its modules, a small initramfs, and the
# machines' roots, each keyed by its recipe. Sourced by vm-run.
#
# Cache: $LUMIVANE_VM_CACHE, else /var/cache/lumivane-vm for root and ~/.cache/lumivane-vm otherwise.
#   debs/                 packages fetched with apt-get download (kernel, busybox, the roots' extras)
#   kernel/<version>/     the kernel package unpacked, its modules indexed; vmlinux, initrd-<key>
#   images/<name>-<key>/  one machine's root; <key> is a hash of its recipe
lab_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
if [ -n "${LUMIVANE_VM_CACHE:-}" ]; then lab_cache=$LUMIVANE_VM_CACHE
elif [ "$(id -u)" -eq 0 ]; then lab_cache=/var/cache/lumivane-vm
else lab_cache=${XDG_CACHE_HOME:-$HOME/.cache}/lumivane-vm; fi
lab_suite=bookworm

lab_die() { echo "vm: $*" >&2; exit 125; }
lab_say() { [ "${lab_verbose:-0}" = 0 ] || echo "vm: $*" >&2; }

# Holds an exclusive lock on $lab_cache/locks/$1 while "$@" after it runs: several test runs (and
# several checkouts on one machine) share the cache and must not build the same piece twice.
lab_locked() {
  local name=$1; shift
  mkdir -p "$lab_cache/locks"
  ( flock 9; "$@" ) 9>"$lab_cache/locks/$name"
}

lab_mirror() { # the Debian mirror this machine's apt uses
  { awk '/^URIs:/ { print $2; exit }' /etc/apt/sources.list.d/debian.sources 2>/dev/null
    awk '$1 == "deb" { for (i = 2; i <= NF; i++) if ($i ~ /^[a-z]+:\//) { print $i; exit } }' /etc/apt/sources.list 2>/dev/null
    echo http://deb.debian.org/debian; } | sed -n '/./{p;q}'
}

# The .deb of package $1 in the cache (fetched on first use); prints its path.
lab_deb() {
  local pkg=$1 deb
  mkdir -p "$lab_cache/debs"
  deb=$(ls -t "$lab_cache/debs/${pkg}_"*.deb 2>/dev/null | head -n1 || true)
  if [ -z "$deb" ]; then
    if ! (cd "$lab_cache/debs" && apt-get download -qq "$pkg" >/dev/null 2>&1); then
      apt-get update -qq >/dev/null 2>&1 || true
      (cd "$lab_cache/debs" && apt-get download -qq "$pkg" >/dev/null) || lab_die "apt-get download $pkg failed"
    fi
    deb=$(ls -t "$lab_cache/debs/${pkg}_"*.deb | head -n1)
  fi
  echo "$deb"
}

# ---- the kernel: linux-image-amd64's current image, as the archive has it ----
lab_kernel_package() {
  local pkg
  pkg=$(apt-cache depends linux-image-amd64 2>/dev/null | awk '/Depends: linux-image-[0-9]/ { print $2; exit }')
  if [ -z "$pkg" ]; then
    apt-get update -qq >/dev/null 2>&1 || true
    pkg=$(apt-cache depends linux-image-amd64 2>/dev/null | awk '/Depends: linux-image-[0-9]/ { print $2; exit }')
  fi
  if [ -z "$pkg" ]; then # no archive at hand: the newest kernel already in the cache
    pkg=$(ls -t "$lab_cache/kernel" 2>/dev/null | head -n1)
    [ -n "$pkg" ] && pkg=linux-image-$pkg
  fi
  [ -n "$pkg" ] || lab_die "cannot tell which kernel linux-image-amd64 is (apt-get update?)"
  echo "$pkg"
}

lab_build_kernel() { # $1: the kernel's version (6.1.0-NN-amd64), $2: its folder
  local kver=$1 dir=$2 tmp z offset
  [ -f "$dir/ready" ] && return 0
  command -v depmod >/dev/null || lab_die "depmod missing (scripts/setup-deps installs kmod)"
  tmp=$(mktemp -d "$lab_cache/kernel/.new.XXXXXX")
  dpkg-deb -x "$(lab_deb "linux-image-$kver")" "$tmp/root"
  depmod -b "$tmp/root" "$kver"
  # qemu starts the kernel's ELF image through its PVH entry: no decompression under emulation,
  # about 3 s less per boot than the bzImage.
  z=$tmp/root/boot/vmlinuz-$kver
  offset=$(grep -abo $'\xfd7zXZ\x00' "$z" | head -n1 | cut -d: -f1)
  if [ -n "$offset" ] && tail -c +$((offset + 1)) "$z" | xz -dcq > "$tmp/vmlinux" 2>/dev/null; [ -s "$tmp/vmlinux" ] &&
     readelf -n "$tmp/vmlinux" 2>/dev/null | grep -q 'Xen'; then
    :
  else
    cp "$z" "$tmp/vmlinux"
  fi
  touch "$tmp/ready"
  rm -rf "$dir"
  mv "$tmp" "$dir"
}

lab_build_initrd() { # $1 kver, $2 kernel folder, $3 initrd file
  local kver=$1 dir=$2 out=$3 tmp m f
  [ -f "$out" ] && return 0
  tmp=$(mktemp -d "$dir/.initrd.XXXXXX")
  mkdir -p "$tmp/bin" "$tmp/modules"
  cp "$(command -v busybox)" "$tmp/bin/busybox"
  install -m 0755 "$lab_dir/guest/init" "$tmp/init"
  : > "$tmp/modules.order"
  # What it takes to reach the shared roots: virtio, 9p and overlayfs, in load order.
  for m in virtio_pci virtio_console 9pnet_virtio 9p overlay; do
    for f in $(modprobe -d "$dir/root" -S "$kver" --show-depends "$m" | awk '$1 == "insmod" { print $2 }'); do
      grep -qx "${f##*/}" "$tmp/modules.order" || { cp "$f" "$tmp/modules/"; echo "${f##*/}" >> "$tmp/modules.order"; }
    done
  done
  (cd "$tmp" && find . | busybox cpio -o -H newc 2>/dev/null | gzip -1) > "$out.tmp"
  mv "$out.tmp" "$out"
  rm -rf "$tmp"
}

# Sets lab_kver, lab_vmlinux, lab_modules and lab_initrd, making what is missing.
lab_kernel() {
  command -v busybox >/dev/null || lab_die "busybox missing (scripts/setup-deps installs busybox-static)"
  local pkg dir key
  pkg=$(lab_kernel_package)
  lab_kver=${pkg#linux-image-}
  dir=$lab_cache/kernel/$lab_kver
  mkdir -p "$lab_cache/kernel"
  lab_locked "kernel-$lab_kver" lab_build_kernel "$lab_kver" "$dir"
  key=$(cat "$lab_dir/guest/init" | sha256sum | cut -c1-12)
  lab_initrd=$dir/initrd-$key.cpio.gz
  lab_locked "kernel-$lab_kver" lab_build_initrd "$lab_kver" "$dir" "$lab_initrd"
  lab_vmlinux=$dir/vmlinux
  lab_modules=$dir/root/lib/modules
}

# ---- the machines' roots ----
lab_images() { # the machines there are
  local f
  for f in "$lab_dir"/images/*.list; do f=${f##*/}; [ "$f" = common.list ] || echo "${f%.list}"; done
}
lab_packages() { # the packages of a list file, comments left out
  sed 's/#.*//' "$1" | tr -s ' \t\n' ' '
}
lab_base_key() {
  cat "$lab_dir/images/common.list" <(declare -f lab_build_base) | sha256sum | cut -c1-12
}
lab_image_key() {
  { lab_base_key; cat "$lab_dir/images/$1.list" "$lab_dir/images/finish.sh" <(declare -f lab_build_image); } |
    sha256sum | cut -c1-12
}

lab_build_base() { # $1 folder: the root every machine starts from
  local dir=$1 tmp
  [ -f "$dir/.ready" ] && return 0
  command -v debootstrap >/dev/null || lab_die "debootstrap missing (scripts/setup-deps installs it)"
  mkdir -p "$lab_cache/images"
  tmp=$(mktemp -d "$lab_cache/images/.new-base.XXXXXX")
  echo "vm: building the machines' common root (debootstrap $lab_suite, once per recipe)" >&2
  if ! debootstrap --variant=minbase --include="$(lab_packages "$lab_dir/images/common.list" | tr -s ' ' , | sed 's/^,//; s/,$//')" \
      "$lab_suite" "$tmp/root" "$(lab_mirror)" > "$tmp/debootstrap.log" 2>&1; then
    tail -n 30 "$tmp/debootstrap.log" >&2
    rm -rf "$tmp"
    lab_die "debootstrap failed"
  fi
  rm -rf "$tmp/root/var/cache/apt/archives/"*.deb
  touch "$tmp/root/.ready"
  rm -rf "$dir"
  mv "$tmp/root" "$dir"
  rm -rf "$tmp"
}

lab_build_image() { # $1 name, $2 folder, $3 the common root
  local name=$1 dir=$2 base=$3 tmp root extra status=0
  [ -f "$dir/.ready" ] && return 0
  tmp=$(mktemp -d "$lab_cache/images/.new-$name.XXXXXX")
  root=$tmp/root
  cp -a "$base" "$root"
  rm -f "$root/.ready"
  # The packages a test may install offline: apt resolves against this folder only (finish.sh).
  mkdir -p "$root/var/local/lab-debs"
  # openresolv for the package's suggestion; c-ares, which the daemon links, is not in the roots.
  cp "$(lab_deb openresolv)" "$(lab_deb libc-ares2)" "$root/var/local/lab-debs/"
  (cd "$root/var/local/lab-debs" && dpkg-scanpackages -m . /dev/null 2>/dev/null > Packages)
  install -m 0755 "$lab_dir/images/finish.sh" "$root/finish.sh"
  # Nothing the packages bring may start here, on the machine that builds.
  printf '#!/bin/sh\nexit 101\n' > "$root/usr/sbin/policy-rc.d"
  chmod 0755 "$root/usr/sbin/policy-rc.d"
  extra=$(lab_packages "$lab_dir/images/$name.list")
  mount -t proc proc "$root/proc"
  {
    if [ -n "${extra// }" ]; then
      chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive \
        sh -c "apt-get update -qq && apt-get install -y -qq --no-install-recommends $extra && apt-get clean"
    fi &&
    chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin /finish.sh "$name"
  } > "$tmp/build.log" 2>&1 || status=$?
  umount "$root/proc"
  if [ $status != 0 ]; then
    tail -n 30 "$tmp/build.log" >&2
    rm -rf "$tmp"
    lab_die "setting up the machine $name failed"
  fi
  rm -f "$root/finish.sh" "$root/usr/sbin/policy-rc.d"
  touch "$root/.ready"
  rm -rf "$dir"
  mv "$root" "$dir"
  rm -rf "$tmp"
}

# Sets lab_image to the root of machine $1, building it once per recipe. Roots of older recipes
# of that machine that no run has used for two days are removed.
lab_image() {
  local name=$1 key old
  [ -f "$lab_dir/images/$name.list" ] || lab_die "no machine \"$name\" (there are: $(lab_images | tr '\n' ' '))"
  local base=$lab_cache/images/base-$(lab_base_key)
  lab_locked "image-${base##*/}" lab_build_base "$base"
  key=$(lab_image_key "$name")
  lab_image=$lab_cache/images/$name-$key
  lab_locked "image-$name-$key" lab_build_image "$name" "$lab_image" "$base"
  touch "$lab_image/.ready"
  touch "$base/.ready"
  for old in "$lab_cache/images/$name"-* "$lab_cache/images/base"-*; do
    [ "$old" = "$base" ] && continue
    [ "$old" = "$lab_image" ] || [ ! -d "$old" ] || [ -n "$(find "$old/.ready" -mtime -2 2>/dev/null)" ] || rm -rf "$old"
  done
}
